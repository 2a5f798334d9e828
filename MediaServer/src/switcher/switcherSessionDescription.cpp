/*
 * Splices the switcher's output SDP together from text pieces of its sources' SDPs and describes a
 * stream's format as JSON for refused switches. For the output, the session lines come from one
 * source, then the video and audio sections are cut out, renumbered and appended, and the result
 * is stored in the target with its session and SSRCs. The functions share no state. A source
 * without a description is left out, and when neither source has one the target stays untouched.
 */
#include "switcher/switcherSessionDescription.h"

#include "rtsp/sdp.h"

bool SwitcherSessionDescription::hasDescription(const std::shared_ptr<RtspSessionInfo>& session) {
    return session && session->GetSdp();
}

void SwitcherSessionDescription::buildOutputSdp(const std::shared_ptr<RtspSessionInfo>& target,
                                                const std::shared_ptr<RtspSessionInfo>& videoSource,
                                                const std::shared_ptr<RtspSessionInfo>& audioSource) {
    const auto& base = hasDescription(videoSource) ? videoSource : audioSource;
    if (!hasDescription(base) || !target)
        return;
    const std::string session = base->GetSession();
    const std::string baseText = base->GetSdp()->GetText();
    std::string head;
    // The two extra characters keep the line break that ends the last session line, so media
    // sections can be appended directly. Without a media line the head stays empty.
    const size_t media = baseText.find("\r\nm=");
    if (media != std::string::npos)
        head = baseText.substr(0, media + 2);
    // Session lines that stood after the control line are dropped with it. The search runs in the
    // head alone, so the controls of the media sections are not hit here.
    const size_t control = head.find("a=control:");
    if (control != std::string::npos)
        head = head.substr(0, control) + "a=control:*\r\n";

    // Audio gets 97 when the video section took 96, and 96 when no video section was renumbered,
    // so the two tracks do not get the same new number.
    int nextPayloadType = 96;
    // Starts from the target's own values, so a track that no source supplies keeps the SSRC it
    // had.
    std::string videoSsrc = target->GetVideoSsrc();
    std::string audioSsrc = target->GetAudioSsrc();
    // The sources' own descriptions are served to their other players:
    // every change is made on a copy.
    if (hasDescription(videoSource)) {
        Sdp copy(videoSource->GetSdp()->GetText());
        if (copy.HasChannel(MediaTypeVideo)) {
            videoSsrc = videoSource->GetVideoSsrc();
            // Must come before the section is taken out as text: a later change to the copy would
            // not reach the head.
            copy.SetControl(MediaTypeVideo, "streamid=0");
            std::string section = copy.GetChannelControlPart(MediaTypeVideo);
            if (rewritePayloadType(section, nextPayloadType))
                nextPayloadType = 97;
            head += section;
        }
    }
    if (hasDescription(audioSource)) {
        Sdp copy(audioSource->GetSdp()->GetText());
        if (copy.HasChannel(MediaTypeAudio)) {
            audioSsrc = audioSource->GetAudioSsrc();
            copy.SetControl(MediaTypeAudio, "streamid=1");
            copy.SetAudioProfileLevelId(2);
            std::string section = copy.GetChannelControlPart(MediaTypeAudio);
            rewritePayloadType(section, nextPayloadType);
            head += section;
        }
    }
    target->SetSession(session);
    target->SetVideoSsrc(videoSsrc);
    target->SetAudioSsrc(audioSsrc);
    target->SetSdp(std::make_unique<Sdp>(head));
}

std::string SwitcherSessionDescription::getCompatibilityJson(const std::shared_ptr<RtspSessionInfo>& description,
                                                             int parts) {
    std::string json = "{";
    if (!hasDescription(description))
        return json + "}";
    Sdp& sdp = *description->GetSdp();
    bool written = false;
    if ((parts & MediaTypeVideo) && sdp.HasChannel(MediaTypeVideo)) {
        const Sdp::Resolution resolution = sdp.GetResolution();
        // Rounds to the nearest multiple of 16, halves upwards: 1080 + 8 = 1088 stays 1088, and
        // 1920 + 8 = 1928 becomes 1920. Heights of 1080 and 1088 are thus reported alike.
        const int width = (resolution.width + 8) & ~15;
        const int height = (resolution.height + 8) & ~15;
        const Sdp::ProfileLevelId profile = sdp.GetProfileLevelId();
        json += "\"video\":{\"resolution\":\"" + std::to_string(width) + "x" + std::to_string(height) +
                "\",\"sample_rate\":\"" + std::to_string(sdp.GetSampleInfo(MediaTypeVideo).clockRate) +
                "\",\"h264_profile\":\"" + h264ProfileToString(profile) + "\",\"h264_profile_constraints\":\"" +
                std::to_string(profile.constraintFlags) + "\",\"h264_level\":\"" + h264LevelToString(profile) + "\"}";
        written = true;
    }
    if ((parts & MediaTypeAudio) && sdp.HasChannel(MediaTypeAudio)) {
        if (written)
            json += ",";
        const Sdp::SampleInfo& info = sdp.GetSampleInfo(MediaTypeAudio);
        json += "\"audio\":{\"sample_rate\":\"" + std::to_string(info.clockRate) +
                "\",\"channel_count\":" + std::to_string(info.channelCount) + "}";
    }
    return json + "}";
}

bool SwitcherSessionDescription::rewritePayloadType(std::string& section, int payloadType) {
    const size_t lineEnd = section.find("\r\n");
    const std::string firstLine = section.substr(0, lineEnd);
    size_t start = 0;
    for (int piece = 0; piece < 3; ++piece) {
        // Steps past three spaces to the fourth field: in "m=video 0 RTP/AVP 96" start ends up at
        // "96". Further payload types in the line are left alone.
        start = firstLine.find(' ', start);
        if (start == std::string::npos)
            return false;
        ++start;
    }
    size_t end = firstLine.find(' ', start);
    if (end == std::string::npos)
        end = firstLine.size();
    const std::string old = firstLine.substr(start, end - start);
    if (old.empty())
        return false;
    const std::string replacement = std::to_string(payloadType);

    std::string result = firstLine.substr(0, start) + replacement + firstLine.substr(end);
    // A section of one line has no attributes to go through, so the loop below is skipped.
    size_t position = lineEnd == std::string::npos ? section.size() : lineEnd;
    while (position < section.size()) {
        // position is at a "\r\n"; copy it and the line after it.
        size_t next = section.find("\r\n", position + 2);
        if (next == std::string::npos)
            next = section.size();
        std::string line = section.substr(position, next - position);
        for (const char* attribute : {"\r\na=rtpmap:", "\r\na=fmtp:"}) {
            // The number must be followed by a space or the line's end, so that old type 9 does
            // not match "a=rtpmap:96".
            const std::string prefix = std::string(attribute) + old;
            if (line.compare(0, prefix.size(), prefix) == 0 &&
                (line.size() == prefix.size() || line[prefix.size()] == ' ')) {
                line = std::string(attribute) + replacement + line.substr(prefix.size());
                break;
            }
        }
        result += line;
        position = next;
    }
    // Assigned last, so the early returns leave the caller's text unchanged.
    section = result;
    return true;
}
