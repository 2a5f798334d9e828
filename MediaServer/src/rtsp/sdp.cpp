/*
 * Reads and edits a session description (SDP) that is kept as plain text. The helpers at the top
 * narrow a search step by step: the section of a medium, a line in it, then a value, all as
 * offsets that hold only until the text changes. Getters of Sdp parse on demand and keep the
 * result, while setters rewrite the value inside the text, and KeepChannels rebuilds the text and
 * drops what was parsed before. On top of the getters, the rest builds an AAC configuration,
 * compares two descriptions and writes stream facts as JSON or log lines.
 */
#include "rtsp/sdp.h"

#include "rtsp/aacConfigParser.h"
#include "rtsp/spsParser.h"
#include "utils/base64.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "utils/stringUtils.h"

#include <cctype>

namespace {

constexpr size_t npos = std::string::npos;

// Half-open range [begin, end) of offsets into the SDP text. Any replacement in the text makes it
// stale, so it is looked up again for each operation.
struct Section {
    size_t begin = npos;
    size_t end = npos;
    bool found() const { return begin != npos; }
};

const char* markerOf(int channel) { return channel == MediaTypeVideo ? "m=video" : "m=audio"; }

// First line of [from, end) that begins with prefix.
size_t findLine(const std::string& text, const std::string& prefix, size_t from, size_t end) {
    size_t pos = from;
    while ((pos = text.find(prefix, pos)) != npos && pos < end) {
        // A hit inside a line, such as "m=" within an attribute value, does not count: the prefix
        // must open the text or follow a line feed, and must fit completely before end.
        if ((pos == 0 || text[pos - 1] == '\n') && pos + prefix.size() <= end)
            return pos;
        ++pos;
    }
    return npos;
}

// From the first line of the medium's marker up to the next media line.
Section findSection(const std::string& text, int channel) {
    Section section;
    section.begin = findLine(text, markerOf(channel), 0, text.size());
    if (!section.found())
        return section;
    // The search starts one past the section's own marker, or it would find that marker again and
    // make the section empty. Any "m=" line ends the section, also one of a medium not handled
    // here.
    const size_t next = findLine(text, "m=", section.begin + 1, text.size());
    section.end = next == npos ? text.size() : next;
    return section;
}

// Stops at either CR or LF, so values come out without a trailing CR whether lines end in CRLF or
// a bare LF. A last line without a line break runs to end.
size_t lineEnd(const std::string& text, size_t pos, size_t end) {
    const size_t stop = text.find_first_of("\r\n", pos);
    return stop == npos || stop > end ? end : stop;
}

// Value of the first line of the section that begins with prefix.
bool lineValue(const std::string& text, const Section& section, const std::string& prefix, std::string& value) {
    if (!section.found())
        return false;
    const size_t pos = findLine(text, prefix, section.begin, section.end);
    if (pos == npos)
        return false;
    const size_t start = pos + prefix.size();
    value = text.substr(start, lineEnd(text, start, section.end) - start);
    return true;
}

std::string mediaLine(const std::string& text, const Section& section) {
    if (!section.found())
        return "";
    return text.substr(section.begin, lineEnd(text, section.begin, section.end) - section.begin);
}

// Takes the first payload type of the media line: "m=video 0 RTP/AVP 96 97" gives "96", since
// counting stops at the first character that is not a digit. Fewer than four fields give an empty
// string.
std::string sectionPayloadType(const std::string& text, const Section& section) {
    const auto items = splitByChar(mediaLine(text, section), ' ', 4);
    if (items.size() < 4)
        return "";
    size_t digits = 0;
    while (digits < items[3].size() && std::isdigit(static_cast<unsigned char>(items[3][digits])))
        ++digits;
    return items[3].substr(0, digits);
}

std::string sectionControl(const std::string& text, const Section& section) {
    std::string value;
    lineValue(text, section, "a=control:", value);
    return value;
}

// The attribute line of the section's payload type, else the first one.
bool formatAttribute(const std::string& text, const Section& section, const std::string& attribute,
                     std::string& value) {
    // The space after the payload type makes the match exact: type 9 must not pick up
    // "a=rtpmap:96". In this branch the prefix already covers the type, so value holds only what
    // follows it.
    const std::string payloadType = sectionPayloadType(text, section);
    if (!payloadType.empty() && lineValue(text, section, attribute + payloadType + " ", value))
        return true;
    if (!lineValue(text, section, attribute, value))
        return false;
    // The fallback line still carries its payload type, which is cut off here: "97 H264/90000"
    // becomes "H264/90000". A line without a space yields an empty value but still counts as
    // found.
    const size_t space = value.find(' ');
    value = space == npos ? "" : value.substr(space + 1);
    return true;
}

// Splits an rtpmap such as "MPEG4-GENERIC/48000/2" into clock rate 48000 and channel count 2.
// Audio without a third field is mono, as in "PCMU/8000". Without an rtpmap line the defaults of
// SampleInfo are returned.
Sdp::SampleInfo sectionSampleInfo(const std::string& text, const Section& section, bool audio) {
    Sdp::SampleInfo info;
    std::string rtpmap;
    if (!formatAttribute(text, section, "a=rtpmap:", rtpmap))
        return info;
    const auto items = splitByChar(rtpmap, '/');
    if (items.size() >= 2)
        info.clockRate = fromString<unsigned>(items[1]);
    if (items.size() >= 3)
        info.channelCount = fromString<unsigned>(items[2]);
    else if (audio)
        info.channelCount = 1;
    return info;
}

// A parameter of the section's fmtp line, matched by whole name (any case).
std::string fmtpParameter(const std::string& text, const Section& section, const std::string& name) {
    std::string fmtp;
    if (!formatAttribute(text, section, "a=fmtp:", fmtp))
        return "";
    for (const auto& piece : splitByChar(fmtp, ';')) {
        std::string item = piece;
        trim(item);
        // Only the first '=' separates key and value, so the '=' padding of base64 values such as
        // sprop-parameter-sets stays in the value.
        const size_t equals = item.find('=');
        if (equals == npos)
            continue;
        std::string key = item.substr(0, equals);
        trim(key);
        if (toLower(key) == name) {
            std::string value = item.substr(equals + 1);
            return trim(value);
        }
    }
    return "";
}

// Reads two characters without a length check, so the caller makes sure that pos + 1 is inside the
// text. "1f" gives 1 * 16 + 15 = 31. On a bad digit value may hold a partial result.
bool parseHexByte(const std::string& text, size_t pos, uint32_t& value) {
    value = 0;
    for (size_t i = pos; i < pos + 2; ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
    }
    return true;
}

// Packs fields most significant bit first, as AudioSpecificConfig requires. Unused low bits of the
// last byte stay zero.
class BitWriter {
public:
    void write(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used % 8 == 0)
                bytes.push_back(0);
            if ((value >> i) & 1)
                bytes.back() = static_cast<uint8_t>(bytes.back() | (0x80 >> (used % 8)));
            ++used;
        }
    }
    std::vector<uint8_t> bytes;

private:
    // Bits written so far. At each multiple of 8 the current byte is full and write appends a new
    // one; the remainder picks the bit, 0 being the highest.
    size_t used = 0;
};

// Takes a non-const Sdp because the getters fill their caches while reading.
void logVideo(Sdp& sdp) {
    const auto resolution = sdp.GetResolution();
    const auto profile = sdp.GetProfileLevelId();
    LOG_WARNING("Resolution: " + std::to_string(resolution.width) + "x" + std::to_string(resolution.height));
    LOG_WARNING("Sample rate: " + std::to_string(sdp.GetSampleInfo(MediaTypeVideo).clockRate));
    LOG_WARNING("H264 profile: " + h264ProfileToString(profile));
    LOG_WARNING("h264_profile_constraints: " + std::to_string(profile.constraintFlags));
    LOG_WARNING("H264 level: " + h264LevelToString(profile));
}

void logAudio(Sdp& sdp) {
    const auto& info = sdp.GetSampleInfo(MediaTypeAudio);
    LOG_WARNING("Sample rate: " + std::to_string(info.clockRate));
    LOG_WARNING("Channel count: " + std::to_string(info.channelCount));
}

} // namespace

Sdp::Sdp(std::string text) : text(std::move(text)) {}

// Picks the cache of one medium and throws for any value other than exactly video or audio,
// including both combined in a mask. The text in what names the failed operation in the message.
Sdp::ChannelCache& Sdp::CacheOf(int channel, const char* what) {
    if (channel == MediaTypeVideo)
        return video;
    if (channel == MediaTypeAudio)
        return audio;
    THROW_RUNTIME_ERROR(std::string("SDP: ") + what + " for invalid channel: " + mediaTypeToString(channel));
}

// Puts each cached value back to its "not parsed" mark: cleared flags for the per-medium caches,
// -1 for numbers, empty for strings and zeros for the structures. Needed when sections are removed
// from the text, or getters would go on describing them.
void Sdp::ResetCaches() {
    video = {};
    audio = {};
    packetizationMode = -1;
    profileLevelId = {};
    spropParameterSets.clear();
    sps.clear();
    pps.clear();
    resolution = {};
    audioProfileLevelId = -1;
    audioObjectType = -1;
    aacBitrate = -1;
}

// A media line alone is not enough: without a control value the medium counts as absent, as it
// does in GetStreamInfoList.
bool Sdp::HasChannel(int channel) { return !GetControl(channel).empty(); }

const std::string& Sdp::GetControl(int channel) {
    auto& cache = CacheOf(channel, "Get control");
    // A separate flag marks the work as done, so a missing control line, which gives an empty
    // string, is not searched for again on each call.
    if (!cache.controlParsed) {
        cache.control = sectionControl(text, findSection(text, channel));
        cache.controlParsed = true;
    }
    return cache.control;
}

// Looks only at the lines before the first media line, so the control of a medium is not mistaken
// for that of the session. Without media lines the whole text is searched.
std::string Sdp::GetSessionControl() const {
    Section session;
    session.begin = 0;
    session.end = findLine(text, "m=", 0, text.size());
    if (session.end == npos)
        session.end = text.size();
    std::string value;
    lineValue(text, session, "a=control:", value);
    return value;
}

std::string Sdp::GetChannelControlPart(int channel) const {
    if (channel != MediaTypeVideo && channel != MediaTypeAudio)
        THROW_RUNTIME_ERROR("SDP: Get channel control part for invalid channel: " + mediaTypeToString(channel));
    const Section section = findSection(text, channel);
    if (!section.found())
        return "";
    std::string part = text.substr(section.begin, section.end - section.begin);
    // The last section may end without a line break; with CRLF added, whatever is put after the
    // part starts on a line of its own.
    if (part.size() < 2 || part.compare(part.size() - 2, 2, "\r\n") != 0)
        part += "\r\n";
    return part;
}

const std::string& Sdp::GetPayloadType(int channel) {
    auto& cache = CacheOf(channel, "Get payload type");
    if (!cache.payloadTypeParsed) {
        cache.payloadType = sectionPayloadType(text, findSection(text, channel));
        cache.payloadTypeParsed = true;
    }
    return cache.payloadType;
}

const Sdp::SampleInfo& Sdp::GetSampleInfo(int channel) {
    auto& cache = CacheOf(channel, "Get sample info");
    if (!cache.sampleInfoParsed) {
        cache.sampleInfo = sectionSampleInfo(text, findSection(text, channel), channel == MediaTypeAudio);
        cache.sampleInfoParsed = true;
    }
    return cache.sampleInfo;
}

// Changes the cached value and the text together, so a later parse of the text reads the same
// control. A section without a control line gets none added.
void Sdp::SetControl(int channel, const std::string& value) {
    auto& cache = CacheOf(channel, "Set control");
    cache.control = value;
    const Section section = findSection(text, channel);
    if (!section.found())
        return;
    const std::string prefix = "a=control:";
    const size_t pos = findLine(text, prefix, section.begin, section.end);
    if (pos == npos)
        return;
    const size_t start = pos + prefix.size();
    text.replace(start, lineEnd(text, start, section.end) - start, value);
}

// Replaces the first range line, including its CRLF, which is why the search is for "\r\n" and not
// for a single line-end character. Text without such a line stays as it is.
void Sdp::SetRange(const std::string& value) {
    const size_t pos = findLine(text, "a=range:", 0, text.size());
    if (pos == npos)
        return;
    const size_t end = text.find("\r\n", pos);
    if (end == npos)
        return;
    text.replace(pos, end + 2 - pos, "a=range:" + value + "\r\n");
}

void Sdp::SetAudioProfileLevelId(int value) {
    const Section section = findSection(text, MediaTypeAudio);
    if (!section.found())
        return;
    const std::string payloadType = sectionPayloadType(text, section);
    // Same choice as in formatAttribute, the line of the payload type before any other, but here
    // the offset is needed because the value is replaced in place.
    size_t line = payloadType.empty() ? npos : findLine(text, "a=fmtp:" + payloadType + " ", section.begin, section.end);
    if (line == npos)
        line = findLine(text, "a=fmtp:", section.begin, section.end);
    if (line == npos)
        return;
    const size_t end = lineEnd(text, line, section.end);
    // The search runs on a lowered copy so that the name matches in any case. Offsets found in the
    // copy are applied to text, which works only while lowering keeps the length.
    std::string lower = text.substr(line, end - line);
    toLower(lower);
    const std::string key = "profile-level-id=";
    size_t pos = 0;
    while ((pos = lower.find(key, pos)) != npos) {
        // Whole parameter names only: preceded by the format, ';' or a space.
        if (pos > 0 && (lower[pos - 1] == ';' || lower[pos - 1] == ' '))
            break;
        ++pos;
    }
    if (pos == npos)
        return;
    const size_t start = line + pos + key.size();
    size_t stop = text.find_first_of(";\r\n", start);
    // The value ends at the next ';' or at the end of the line. Without the clamp a last parameter
    // could run past the fmtp line.
    if (stop == npos || stop > end)
        stop = end;
    text.replace(start, stop - start, std::to_string(value));
    // Set only after the text was changed, so GetAudioProfileLevelId does not report a value that
    // the description lacks.
    audioProfileLevelId = value;
}

// Mask combines MediaTypeVideo and MediaTypeAudio bits. Sections of other media are dropped, the
// kept ones stay in their order, and the session lines before the first media line are always
// kept.
void Sdp::KeepChannels(int mask) {
    std::vector<size_t> starts;
    for (size_t pos = findLine(text, "m=", 0, text.size()); pos != npos;
         pos = findLine(text, "m=", pos + 1, text.size()))
        starts.push_back(pos);
    std::string kept = text.substr(0, starts.empty() ? text.size() : starts.front());
    bool haveVideo = false;
    bool haveAudio = false;
    for (size_t i = 0; i < starts.size(); ++i) {
        Section section{starts[i], i + 1 < starts.size() ? starts[i + 1] : text.size()};
        const bool isVideo = text.compare(section.begin, 7, "m=video") == 0;
        const bool isAudio = text.compare(section.begin, 7, "m=audio") == 0;
        // Only the first section of a medium is ever used: later ones would
        // be offered to players without media behind them.
        const bool wanted = (isVideo && (mask & MediaTypeVideo) && !haveVideo) ||
                            (isAudio && (mask & MediaTypeAudio) && !haveAudio);
        // Players need a control, a payload type and a clock rate, so a section lacking one is
        // skipped. The have flags are set only after this test: an unusable first video section
        // does not block a usable second one, which then becomes the first that findSection meets.
        if (!wanted || sectionControl(text, section).empty() || sectionPayloadType(text, section).empty() ||
            sectionSampleInfo(text, section, isAudio).clockRate == 0)
            continue;
        (isVideo ? haveVideo : haveAudio) = true;
        kept += text.substr(section.begin, section.end - section.begin);
    }
    text = std::move(kept);
    ResetCaches();
}

// Video comes before audio, whatever their order in the text. The audio entry leaves resolution
// and profile at their defaults.
std::vector<Sdp::StreamInfo> Sdp::GetStreamInfoList() {
    std::vector<StreamInfo> list;
    if (!GetControl(MediaTypeVideo).empty())
        list.push_back({"video", GetResolution(), GetSampleInfo(MediaTypeVideo), GetProfileLevelId()});
    if (!GetControl(MediaTypeAudio).empty())
        list.push_back({"audio", {}, GetSampleInfo(MediaTypeAudio), {}});
    return list;
}

std::string Sdp::GetStreamListJson() {
    std::string json = "[";
    bool first = true;
    for (const auto& info : GetStreamInfoList()) {
        if (!first)
            json += ",";
        json += streamInfoToJson(info);
        first = false;
    }
    return json + "]";
}

int Sdp::GetPacketizationMode() {
    if (packetizationMode == -1) {
        // Mode 0 is what H.264 over RTP assumes when the parameter is absent. Storing it first
        // also replaces the -1 mark, so the search is not repeated.
        packetizationMode = 0;
        const std::string value = fmtpParameter(text, findSection(text, MediaTypeVideo), "packetization-mode");
        if (!value.empty())
            packetizationMode = fromString<int>(value);
    }
    return packetizationMode;
}

// Six hex digits form three bytes: "42e01f" gives profile 66, constraint flags 224 and level 31.
// They are parsed into a local copy, so a bad digit in a later byte does not leave half a result
// behind. Profile 0 means not parsed, hence a failed parse is tried again on the next call.
Sdp::ProfileLevelId Sdp::GetProfileLevelId() {
    if (profileLevelId.profileIdc == 0) {
        const std::string value = fmtpParameter(text, findSection(text, MediaTypeVideo), "profile-level-id");
        ProfileLevelId parsed;
        if (value.size() > 5 && parseHexByte(value, 0, parsed.profileIdc) &&
            parseHexByte(value, 2, parsed.constraintFlags) && parseHexByte(value, 4, parsed.levelIdc))
            profileLevelId = parsed;
    }
    return profileLevelId;
}

const std::string& Sdp::GetSpropParameterSets() {
    if (spropParameterSets.empty())
        spropParameterSets = fmtpParameter(text, findSection(text, MediaTypeVideo), "sprop-parameter-sets");
    return spropParameterSets;
}

// The first item of sprop-parameter-sets, base64 decoded. The result is binary and can contain
// zero bytes, so use its size and not c_str(). Unless the split gives two items it stays empty,
// and the next call tries again.
const std::string& Sdp::GetSps() {
    if (sps.empty()) {
        const auto items = splitByChar(GetSpropParameterSets(), ',', 2);
        if (items.size() == 2)
            sps = base64Decode(items[0]);
    }
    return sps;
}

const std::string& Sdp::GetPps() {
    if (pps.empty()) {
        const auto items = splitByChar(GetSpropParameterSets(), ',', 2);
        if (items.size() == 2)
            pps = base64Decode(items[1]);
    }
    return pps;
}

Sdp::Resolution Sdp::GetResolution() {
    if (resolution.width == 0 && resolution.height == 0) {
        // The SPS normally comes first; any item that reads as one will do.
        for (const auto& item : splitByString(GetSpropParameterSets(), ",")) {
            // The item is handed over still in base64, unlike in GetSps. Zero width and height
            // mean that it gave no resolution, and the next item is tried.
            resolution = SpsParser(item).Parse();
            if (resolution.width != 0 || resolution.height != 0)
                break;
        }
    }
    return resolution;
}

int Sdp::GetAudioProfileLevelId() {
    if (audioProfileLevelId == -1) {
        // Parsed into a local so that a missing or unreadable value leaves the member at -1, which
        // callers see as unknown.
        int value = -1;
        if (parseInt(fmtpParameter(text, findSection(text, MediaTypeAudio), "profile-level-id"), value))
            audioProfileLevelId = value;
    }
    return audioProfileLevelId;
}

int Sdp::GetAudioObjectType() {
    if (audioObjectType == -1) {
        const std::string config = fmtpParameter(text, findSection(text, MediaTypeAudio), "config");
        if (!config.empty())
            audioObjectType = AacConfigParser(config).ReadAudioObjectType();
    }
    return audioObjectType;
}

int Sdp::GetAacBitrate() {
    if (aacBitrate == -1) {
        int value = -1;
        if (parseInt(fmtpParameter(text, findSection(text, MediaTypeAudio), "bitrate"), value))
            aacBitrate = value;
    }
    return aacBitrate;
}

// Builds the MPEG-4 AudioSpecificConfig from object type, sampling rate and channel count. Object
// type 2, frequency index 4 and two channels give 00010 0100 0010 000, which is the two bytes 0x12
// 0x10.
std::vector<uint8_t> Sdp::GetAudioSpecificConfig() {
    const SampleInfo info = GetSampleInfo(MediaTypeAudio);
    int objectType = GetAudioObjectType();
    // Without a readable config= the stream is taken as AAC LC, the only
    // profile this server encodes.
    if (objectType <= 0)
        objectType = 2;
    const int index = samplingFrequencyIndex(static_cast<int>(info.clockRate));
    BitWriter writer;
    // Five bits cannot hold the larger object types: 31 is the escape value, and six more bits
    // carry the type minus 32. Type 36 is written as 31, then 4.
    if (objectType >= 31) {
        writer.write(31, 5);
        writer.write(static_cast<uint32_t>(objectType - 32) & 0x3F, 6);
    } else {
        writer.write(static_cast<uint32_t>(objectType), 5);
    }
    if (index >= 0) {
        writer.write(static_cast<uint32_t>(index), 4);
    } else {
        // Index 15 announces that the rate itself follows in 24 bits. With a five-bit object type
        // this makes the configuration 40 bits, or five bytes, instead of two.
        writer.write(15, 4);
        writer.write(info.clockRate & 0xFFFFFF, 24);
    }
    writer.write(info.channelCount & 0x0F, 4);
    writer.write(0, 3); // frame length 1024, no core coder, no extension
    return writer.bytes;
}

// Each copy owns its own Sdp, built from the current text of the other. Edits made there are
// carried over, its caches are not: the copy parses again when asked.
RtspSessionInfo::RtspSessionInfo(const RtspSessionInfo& other)
    : sdp(other.sdp ? std::make_unique<Sdp>(other.sdp->GetText()) : nullptr), session(other.session),
      videoSsrc(other.videoSsrc), audioSsrc(other.audioSsrc), videoChannel(other.videoChannel),
      audioChannel(other.audioChannel) {}

RtspSessionInfo& RtspSessionInfo::operator=(const RtspSessionInfo& other) {
    // Without this test a self-assignment would destroy the description in reset() before it could
    // be copied.
    if (this != &other) {
        sdp.reset();
        if (other.sdp)
            sdp = std::make_unique<Sdp>(other.sdp->GetText());
        session = other.session;
        videoSsrc = other.videoSsrc;
        audioSsrc = other.audioSsrc;
        videoChannel = other.videoChannel;
        audioChannel = other.audioChannel;
    }
    return *this;
}

// Compares resolution, sample info, profile and constraint flags. The level is logged but not
// compared, so streams that differ only in level 3.1 and 4.0 are compatible. A missing description
// on either side is incompatible.
bool CheckVideoCompatibility(const std::unique_ptr<Sdp>& a, const std::unique_ptr<Sdp>& b) {
    if (!a || !b) {
        LOG_WARNING("CheckVideoCompatibility - missing session description");
        return false;
    }
    const auto profileA = a->GetProfileLevelId();
    const auto profileB = b->GetProfileLevelId();
    if (a->GetResolution() == b->GetResolution() &&
        a->GetSampleInfo(MediaTypeVideo) == b->GetSampleInfo(MediaTypeVideo) &&
        profileA.profileIdc == profileB.profileIdc && profileA.constraintFlags == profileB.constraintFlags)
        return true;
    LOG_WARNING("CheckVideoCompatibility");
    logVideo(*a);
    LOG_WARNING("------ != -------");
    logVideo(*b);
    return false;
}

// Only the sample info decides; the object type, the profile level and the bitrate in the fmtp
// line are not looked at.
bool CheckAudioCompatibility(const std::unique_ptr<Sdp>& a, const std::unique_ptr<Sdp>& b) {
    if (!a || !b) {
        LOG_WARNING("CheckAudioCompatibility - missing session description");
        return false;
    }
    if (a->GetSampleInfo(MediaTypeAudio) == b->GetSampleInfo(MediaTypeAudio))
        return true;
    LOG_WARNING("CheckAudioCompatibility");
    logAudio(*a);
    LOG_WARNING("------ != -------");
    logAudio(*b);
    return false;
}

// Audio is not compared once video differs, so the log then shows the video mismatch alone.
bool CheckCompatibility(const std::unique_ptr<Sdp>& a, const std::unique_ptr<Sdp>& b) {
    return CheckVideoCompatibility(a, b) && CheckAudioCompatibility(a, b);
}

// Any type other than "video" takes the audio form. Strings are inserted without JSON escaping, so
// type must be a plain word, as the ones from GetStreamInfoList are. The constraint flags and the
// level are written as strings, the sizes and rates as numbers.
std::string streamInfoToJson(const Sdp::StreamInfo& info) {
    if (info.type == "video")
        return "{\"type\":\"video\",\"width\":" + std::to_string(static_cast<uint32_t>(info.resolution.width)) +
               ",\"height\":" + std::to_string(static_cast<uint32_t>(info.resolution.height)) +
               ",\"sample_rate\":" + std::to_string(info.sampleInfo.clockRate) + ",\"h264_profile\":\"" +
               h264ProfileToString(info.profileLevelId) + "\",\"h264_profile_constraints\":\"" +
               std::to_string(info.profileLevelId.constraintFlags) + "\",\"h264_level\":\"" +
               h264LevelToString(info.profileLevelId) + "\"}";
    return "{\"type\":\"" + info.type + "\",\"sample_rate\":" + std::to_string(info.sampleInfo.clockRate) +
           ",\"channel_count\":" + std::to_string(info.sampleInfo.channelCount) + "}";
}

// Looks at the profile number alone: constrained baseline, which differs only in its constraint
// flags, also reads "baseline".
std::string h264ProfileToString(const Sdp::ProfileLevelId& profileLevelId) {
    switch (profileLevelId.profileIdc) {
    case 66:
        return "baseline";
    case 77:
        return "main";
    case 100:
        return "high";
    default:
        return "unknown";
    }
}

// The level number is ten times the level, so a point goes after the first digit: 31 becomes "3.1"
// and 40 becomes "4.0". A single digit such as 9 stays as it is.
std::string h264LevelToString(const Sdp::ProfileLevelId& profileLevelId) {
    std::string level = std::to_string(profileLevelId.levelIdc);
    if (level.size() > 1)
        level.insert(1, ".");
    return level;
}

// Needs an exact match with one of the entries 0 to 11. For any other rate the result is -1, and
// GetAudioSpecificConfig writes the rate out in full.
int samplingFrequencyIndex(int rate) {
    for (int index = 0; index < 12; ++index) {
        if (static_cast<int>(aacSamplingFrequency(index)) == rate)
            return index;
    }
    return -1;
}
