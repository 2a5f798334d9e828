/*
 * Writes and reads one recording file: header, description bytes, interleaved messages and an
 * index of key frame offsets. A writer calls Open, WriteHeader and then WriteMessage; key frames
 * collect in footer, and Close puts them behind the data. For a reader, Open checks the header,
 * PrepareFileData picks a byte range from the index and loads the first bytes, and ReadMessage
 * parses them one by one, refilling through ReadChunk when streaming. byteCount serves both sides:
 * the offset of the next write, or the fill level of readBuffer. The static functions at the end
 * build paths and test them against the recordings prefix.
 */
#include "recording/recordingFile.h"

#include "rtp/interleavedMessage.h"
#include "rtp/mediaType.h"
#include "utils/logger.h"
#include "utils/pathUtils.h"
#include "utils/stringUtils.h"
#include "serverContext.h"
#include "utils/timeUtils.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace {

// Starts at the highest byte and shifts the lower ones in: bytes 0x10 0x27 give 0x27, then 0x27 *
// 256 + 0x10 = 10000. The cast to uint8_t matters where char is signed, as a byte of 0x80 or more
// would otherwise set the upper bits of the value. The caller must make sure that size bytes are
// there.
uint64_t readLe(const char* bytes, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}

// Counterpart of readLe: 10000 with size 2 becomes 0x10 0x27. Bytes of value that don't fit into
// size are dropped silently.
void appendLe(std::string& out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

// A writer released without Close still gets its buffered bytes and index written here. After an
// earlier Close this does nothing, as the stream is no longer open.
RecordingFile::~RecordingFile() {
    Close();
}

// The version byte and the previous start time make 9 bytes and the data length 4. Version 2 added
// the file start time and version 3 the two channels, so versions 1, 2 and 3 take 13, 21 and 23
// bytes, and later ones 23 as well. The buffer in ReadHeader is sized for the largest.
uint64_t RecordingFile::HeaderSize(uint8_t version) {
    return 9 + (version > 1 ? 8 : 0) + (version > 2 ? 2 : 0) + 4;
}

bool RecordingFile::Open(const std::string& filePath, int fileMode, int fileIoMode) {
    path = filePath;
    mode = static_cast<Mode>(fileMode);
    ioMode = static_cast<IoMode>(fileIoMode);
    // The file itself is opened here, never a link in its place; the stream
    // then opens that very file through the descriptor's entry, as it cannot
    // adopt a descriptor.
    std::string openError;
    const int fd = openRegularFile(path, mode == ModeWrite, openError);
    if (fd < 0) {
        LOG_DEBUG("RecordingFile - open file error, file: " + path + ", message: " + openError);
        return false;
    }
    const std::string openedPath = "/proc/self/fd/" + std::to_string(fd);
    // The stream holds its own descriptor once open.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    try {
        // Set before the open, so that a failed open or seek throws and ends in the one catch
        // below.
        stream.exceptions(std::ios::failbit | std::ios::badbit);
        if (mode == ModeWrite) {
            // Buffering is ours (ioMode 3): a failed write shows at once.
            stream.rdbuf()->pubsetbuf(nullptr, 0);
            // Opening with out alone empties an existing file, so offsets counted from byteCount 0
            // match the disk.
            stream.open(openedPath, std::ios::out | std::ios::binary);
        } else {
            stream.open(openedPath, std::ios::in | std::ios::binary);
            stream.seekg(0, std::ios::end);
            // Must be known before ReadHeader, which checks the header's lengths against it.
            fileSize = static_cast<uint64_t>(stream.tellg());
            header = ReadHeader();
            if (!header) {
                stream.close();
                return false;
            }
        }
        // A read that reaches the end early sets failbit. When streaming this must not throw,
        // because ReadChunk keeps the part it got; the other modes still treat it as an error.
        if (ioMode == IoStreamRead)
            stream.exceptions(std::ios::badbit);
        return true;
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - open file error, file: " + path + ", message: " + error.what());
        if (stream.is_open()) {
            stream.exceptions(std::ios::goodbit);
            stream.close();
        }
        return false;
    }
}

void RecordingFile::Close() {
    if (!stream.is_open())
        return;
    try {
        if (mode == ModeWrite) {
            // After a lost write the offsets no longer match the bytes on
            // disk: such a file is read without an index.
            if (footer && !writeFailed) {
                // The length covers the index itself and is taken before WriteFooter moves
                // byteCount: 1000 bytes written and two key frames give 1000 + 12 + 2 * 16 = 1044.
                // ReadFooter accepts the index only if this equals the file size.
                footer->totalFileLength = byteCount + footer->size();
                WriteFooter();
            }
            // Comes after the index, which in buffered mode has itself only reached writeBuffer.
            if (!writeBuffer.empty())
                WriteRaw(writeBuffer.data(), writeBuffer.size());
            writeBuffer.clear();
        }
        stream.close();
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - close file error, file: " + path + ", message: " + error.what());
        // With exceptions off, a second failure while closing can't leave this handler, which also
        // runs in the destructor.
        stream.exceptions(std::ios::goodbit);
        stream.close();
    }
}

// Either all of length arrives or an exception leaves. The count is checked by hand because a
// streaming file doesn't throw on failbit.
void RecordingFile::ReadExact(char* target, uint64_t length) {
    stream.read(target, static_cast<std::streamsize>(length));
    if (static_cast<uint64_t>(stream.gcount()) != length)
        throw std::runtime_error("short read");
}

std::shared_ptr<RecordingFile::FileHeader> RecordingFile::ReadHeader() {
    try {
        if (fileSize < 1)
            throw std::runtime_error("file is empty");
        stream.seekg(0);
        char bytes[23];
        ReadExact(bytes, 1);
        auto result = std::make_shared<FileHeader>();
        result->version = static_cast<uint8_t>(bytes[0]);
        // The version decides how long the rest of the header is, so it is read alone first.
        const uint64_t size = HeaderSize(result->version);
        if (fileSize < size)
            throw std::runtime_error("file is shorter than its header");
        ReadExact(bytes + 1, size - 1);
        const char* field = bytes + 1;
        result->previousFileStartTime = readLe(field, 8);
        field += 8;
        // Fields that an older version lacks keep their defaults: start time 0, video channel 0,
        // audio channel 2.
        if (result->version > 1) {
            result->fileStartTime = readLe(field, 8);
            field += 8;
        }
        if (result->version > 2) {
            result->videoChannel = static_cast<uint8_t>(field[0]);
            result->audioChannel = static_cast<uint8_t>(field[1]);
            field += 2;
        }
        result->headerDataLength = static_cast<uint32_t>(readLe(field, 4));
        // Bounds the later resize in GetHeaderData. The subtraction can't wrap, since fileSize was
        // found to be at least size.
        if (result->headerDataLength > fileSize - size)
            throw std::runtime_error("header data length " + std::to_string(result->headerDataLength) +
                                     " runs past the end of the file");
        return result;
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - read file header error, file: " + path + ", message: " + error.what());
        return nullptr;
    }
}

std::shared_ptr<RecordingFile::FileHeader> RecordingFile::GetHeader() {
    if (!header && mode == ModeRead && stream.is_open())
        header = ReadHeader();
    return header;
}

const std::string& RecordingFile::GetHeaderData() {
    if (headerDataRead || !stream.is_open() || mode != ModeRead || !GetHeader())
        return headerData;
    // Set before the attempt, so a failed read is not repeated and later calls return the empty
    // text.
    headerDataRead = true;
    try {
        headerData.resize(header->headerDataLength);
        stream.seekg(static_cast<std::streamoff>(HeaderSize(header->version)));
        ReadExact(headerData.data(), headerData.size());
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - get header data error, file: " + path + ", message: " + error.what());
        stream.clear();
        headerData.clear();
    }
    return headerData;
}

// While writing, this returns the index collected so far, or null before the first key frame.
// While reading, the index is loaded once, and a failure is remembered as null.
std::shared_ptr<RecordingFile::FileFooter> RecordingFile::GetFooter() {
    if (mode == ModeRead && !footerRead && stream.is_open()) {
        footerRead = true;
        footer = ReadFooter();
    }
    return footer;
}

// Works backwards from the end of the file: the last 12 bytes hold the entry count and the total
// length, and the entries lie right before them. Null means that the file is read without an
// index, not that it can't be read.
std::shared_ptr<RecordingFile::FileFooter> RecordingFile::ReadFooter() {
    if (!GetHeader())
        return nullptr;
    const uint64_t dataStart = HeaderSize(header->version) + header->headerDataLength;
    try {
        if (fileSize < dataStart + kFooterFixedSize) {
            LOG_DEBUG("RecordingFile - index is not available: " + path);
            return nullptr;
        }
        char bytes[kFooterFixedSize];
        stream.seekg(static_cast<std::streamoff>(fileSize - kFooterFixedSize));
        ReadExact(bytes, kFooterFixedSize);
        auto result = std::make_shared<FileFooter>();
        result->count = static_cast<uint32_t>(readLe(bytes, 4));
        result->totalFileLength = readLe(bytes + 4, 8);
        // Computed in 64 bits, so a large count can't overflow. With count 2 it is 12 + 32 = 44,
        // and in a file of 1044 bytes the data ends at 1000. The test that follows comes before
        // the allocation, so a false count can't ask for more memory than the file has bytes.
        const uint64_t footerSize = kFooterFixedSize + kPositionSize * result->count;
        if (result->totalFileLength != fileSize || footerSize > fileSize - dataStart) {
            LOG_DEBUG("RecordingFile - index is not available: " + path);
            return nullptr;
        }
        std::string entries(kPositionSize * result->count, '\0');
        stream.seekg(static_cast<std::streamoff>(fileSize - footerSize));
        ReadExact(entries.data(), entries.size());
        result->positions.resize(result->count);
        // Offsets must point at data, in file order: anything else is a
        // damaged index, and the file is read without it.
        const uint64_t dataEnd = fileSize - footerSize;
        uint64_t previous = dataStart;
        for (uint32_t i = 0; i < result->count; ++i) {
            auto& position = result->positions[i];
            position.fileOffset = readLe(entries.data() + kPositionSize * i, 8);
            position.time = readLe(entries.data() + kPositionSize * i + 8, 8);
            if (position.fileOffset < previous || position.fileOffset >= dataEnd) {
                LOG_DEBUG("RecordingFile - index is not available: " + path);
                return nullptr;
            }
            previous = position.fileOffset;
        }
        return result;
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - read file index error, file: " + path + ", message: " + error.what());
        stream.clear();
        return nullptr;
    }
}

// Widens the wanted times to key frames, since offsets are known only for those. With key frames
// at 0, 2, 4 and 6 s, start 3 s and end 3.5 s, the loop settles at the 4 s entry: rangeStart
// becomes the one before it (2 s), rangeEnd the one after it (6 s). A time of 0 means no limit on
// that side. The caller trims the surplus, see GetFirstKeyFrameTime.
void RecordingFile::FindRange(uint64_t startTime, uint64_t endTime) {
    if (!footer)
        return;
    const auto& positions = footer->positions;
    const size_t count = positions.size();
    bool settled = false;
    for (size_t i = 0; i < count && !settled; ++i) {
        settled = true;
        const auto& entry = positions[i];
        if (startTime != 0 && !rangeStart) {
            if (entry.time == startTime)
                rangeStart = std::make_shared<KeyFramePosition>(entry);
            else if (startTime < entry.time)
                rangeStart = std::make_shared<KeyFramePosition>(positions[i == 0 ? 0 : i - 1]);
            else
                settled = false;
        }
        if (endTime != 0 && !rangeEnd) {
            // Takes the entry after the first one past endTime. If there is none, rangeEnd stays
            // null and DataEnd uses the end of the data.
            if (endTime < entry.time && i + 1 < count)
                rangeEnd = std::make_shared<KeyFramePosition>(positions[i + 1]);
            else
                settled = false;
        }
    }
}

// Needs a header. Without rangeStart the range begins right behind the header data.
uint64_t RecordingFile::DataBegin() const {
    if (rangeStart)
        return rangeStart->fileOffset;
    return HeaderSize(header->version) + header->headerDataLength;
}

// The first byte after the range; a valid index is left out. The maximum keeps DataEnd() -
// DataBegin() from wrapping below zero.
uint64_t RecordingFile::DataEnd() const {
    uint64_t end = rangeEnd ? rangeEnd->fileOffset : fileSize - (footer ? footer->size() : 0);
    return std::max(end, DataBegin());
}

bool RecordingFile::PrepareFileData(uint64_t startTime, uint64_t endTime) {
    // The range is chosen once: later calls ignore their arguments, as the buffer and read
    // position belong to the first range.
    if (readBuffer)
        return true;
    if (mode != ModeRead || !stream.is_open() || !GetHeader())
        return false;
    try {
        readPosition = 0;
        byteCount = 0;
        stream.clear();
        stream.seekg(0, std::ios::end);
        // Measured again because the file may have changed since Open. The index check, DataEnd
        // and the header test below rely on this value.
        fileSize = static_cast<uint64_t>(stream.tellg());
        if (HeaderSize(header->version) + header->headerDataLength > fileSize)
            throw std::runtime_error("file is shorter than its header");
        // Has to run before FindRange, which looks only at the member footer.
        GetFooter();
        FindRange(startTime, endTime);
        streamPosition = DataBegin();
        stream.seekg(static_cast<std::streamoff>(streamPosition));
        if (ioMode == IoReadAll) {
            // The whole range goes into one buffer that is never refilled. An empty range makes
            // ReadChunk return false, and so this call too.
            readBufferSize = DataEnd() - DataBegin();
            readBuffer = std::make_unique<char[]>(std::max<uint64_t>(readBufferSize, 1));
            return ReadChunk(readBufferSize);
        }
        readBufferSize = kStreamBufferSize;
        readBuffer = std::make_unique<char[]>(readBufferSize);
        // Fills only the first half of the buffer; the second is for the next refill.
        return ReadChunk(kChunkSize);
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - prepare file data error, file: " + path + ", message: " + error.what());
        return false;
    }
}

// Tops up the unread bytes to size, within the range and the buffer. Returns true only if at least
// one byte was added, which lets ReadMessage retry without looping forever.
bool RecordingFile::ReadChunk(uint64_t size) {
    try {
        uint64_t unread = byteCount - readPosition;
        if (readPosition != 0) {
            // Refills need two halves: only a streaming buffer has them.
            if (readBufferSize < kStreamBufferSize)
                return false;
            // The unread rest moves to the start of the other half. With readPosition 900000 and
            // byteCount 1048576, the 148576 unread bytes go to 1048576 and 900000 new ones follow,
            // up to 2097152, while messages already handed out from the first half stay intact.
            // The next refill goes back to 0.
            const uint64_t target = readPosition < kChunkSize ? kChunkSize : 0;
            std::memmove(readBuffer.get() + target, readBuffer.get() + readPosition, unread);
            readPosition = target;
            byteCount = readPosition + unread;
        }
        const uint64_t end = DataEnd();
        const uint64_t available = end > streamPosition ? end - streamPosition : 0;
        const uint64_t room = readBufferSize - byteCount;
        // The unread rest counts towards the chunk. If it already fills one, nothing is wanted and
        // the read ends, so a message longer than kChunkSize can't be streamed.
        const uint64_t wanted = size > unread ? size - unread : 0;
        const uint64_t length = std::min({available, room, wanted});
        if (length == 0)
            return false;
        stream.read(readBuffer.get() + byteCount, static_cast<std::streamsize>(length));
        const auto got = static_cast<uint64_t>(stream.gcount());
        // Reached only when streaming, as failbit throws otherwise. The flags are cleared so that
        // the stream stays usable, and the bytes that did arrive are kept.
        if (got != length)
            stream.clear();
        streamPosition += got;
        byteCount += got;
        return got != 0;
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - read file error, file: " + path + ", message: " + error.what());
        return false;
    }
}

// Null means the end, whether the range is used up, the data is invalid or the last message is cut
// off. dataEnded makes that final.
std::shared_ptr<InterleavedMessage> RecordingFile::ReadMessage() {
    if (!readBuffer || dataEnded)
        return nullptr;
    for (;;) {
        auto message = std::make_shared<InterleavedMessage>();
        size_t position = readPosition;
        const int result = message->Parse(position, readBuffer.get(), byteCount, header->videoChannel,
                                          header->audioChannel, lastTimestamp[0], lastTimestamp[1]);
        if (result == InterleavedMessage::ParseInvalid) {
            LOG_WARNING("RecordingFile - invalid rtp file: " + path);
            dataEnded = true;
            return nullptr;
        }
        // readPosition hasn't moved yet, so after a refill the same message is parsed again from
        // its first byte. A file loaded whole has nothing to refill from.
        if (result == InterleavedMessage::ParseNeedMore) {
            if (ioMode == IoStreamRead && ReadChunk(kChunkSize))
                continue;
            dataEnded = true;
            return nullptr;
        }
        readPosition = position;
        // Remembers the last timestamp per media type for the next Parse call. The test keeps
        // other types from being used as an index into the two slots.
        if (message->IsRtp() && (message->GetMediaType() == MediaTypeVideo || message->GetMediaType() == MediaTypeAudio))
            lastTimestamp[message->GetMediaType() - 1] = message->GetTimestamp();
        return message;
    }
}

// Reports failure by its result instead of an exception. The error flags are cleared, so a later
// write is tried again.
bool RecordingFile::WriteRaw(const char* bytes, size_t length) {
    if (length == 0)
        return true;
    try {
        if (!stream.is_open())
            throw std::runtime_error("file is not open");
        stream.write(bytes, static_cast<std::streamsize>(length));
        return true;
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - write data error, file: " + path + ", message: " + error.what());
        stream.clear();
        return false;
    }
}

// In buffered mode true may only mean that the bytes were taken into memory, and a failure may
// concern earlier messages of the same batch. The buffer is emptied even then, so that batch is
// lost.
bool RecordingFile::Write(const char* bytes, size_t length) {
    bool ok = true;
    if (ioMode == IoBufferedWrite) {
        writeBuffer.append(bytes, length);
        if (writeBuffer.size() >= kWriteBufferLimit) {
            ok = WriteRaw(writeBuffer.data(), writeBuffer.size());
            writeBuffer.clear();
        }
    } else {
        ok = WriteRaw(bytes, length);
    }
    // Counts failed bytes too. Offsets no longer match the disk after that, which is why
    // writeFailed makes Close leave out the index.
    byteCount += length;
    if (!ok)
        writeFailed = true;
    return ok;
}

bool RecordingFile::WriteHeader(const FileHeader& value) {
    std::string bytes;
    appendLe(bytes, value.version, 1);
    appendLe(bytes, value.previousFileStartTime, 8);
    appendLe(bytes, value.fileStartTime, 8);
    appendLe(bytes, value.videoChannel, 1);
    appendLe(bytes, value.audioChannel, 1);
    appendLe(bytes, value.headerDataLength, 4);
    return Write(bytes.data(), bytes.size());
}

bool RecordingFile::WriteMessage(const std::string& bytes, uint64_t time, bool isKeyFrame) {
    return WriteMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), time, isKeyFrame);
}

bool RecordingFile::WriteMessage(const uint8_t* bytes, size_t length, uint64_t time, bool isKeyFrame) {
    if (isKeyFrame) {
        // Created with the first key frame, so a file without one gets no index.
        if (!footer)
            footer = std::make_shared<FileFooter>();
        // Taken before Write moves byteCount, so it points at the first byte of this message.
        footer->positions.push_back({byteCount, time});
        ++footer->count;
    }
    const bool ok = Write(reinterpret_cast<const char*>(bytes), length);
    if (!ok && isKeyFrame) {
        footer->positions.pop_back();
        --footer->count;
    }
    return ok;
}

// Count and length come last, where ReadFooter can find them without knowing the number of
// entries. Close must have set totalFileLength before.
void RecordingFile::WriteFooter() {
    std::string bytes;
    for (const auto& position : footer->positions) {
        appendLe(bytes, position.fileOffset, 8);
        appendLe(bytes, position.time, 8);
    }
    appendLe(bytes, footer->count, 4);
    appendLe(bytes, footer->totalFileLength, 8);
    Write(bytes.data(), bytes.size());
}

// Pushes out the buffered bytes without the index, which only Close writes. byteCount stays as it
// is, since Write has already counted these bytes.
void RecordingFile::Flush() {
    if (!writeBuffer.empty() && !WriteRaw(writeBuffer.data(), writeBuffer.size()))
        writeFailed = true;
    writeBuffer.clear();
    try {
        if (stream.is_open())
            stream.flush();
    } catch (const std::exception& error) {
        LOG_DEBUG("RecordingFile - write data error, file: " + path + ", message: " + error.what());
        stream.clear();
        writeFailed = true;
    }
}

// Fills the template and splits the result. With prefix "/rec", template "cam/%%/%time.rtp" and
// time 5000000, path is "/rec/cam/5000000.rtp", relativePath "cam/5000000.rtp" and folder
// "/rec/cam/%%/". Time is in microseconds, and 0 stands for now.
RecordingFile::RecordingPath RecordingFile::BuildPath(const std::string& pathTemplate, uint64_t time, uint32_t spf) {
    if (time == 0)
        time = static_cast<uint64_t>(currentTimeUs());
    std::string expanded =
        replaceAll(pathTemplate, "%date", formatTime(static_cast<time_t>(time / 1000000), "%Y-%m-%d", true));
    expanded = replaceAll(expanded, "%time", std::to_string(time));
    expanded = replaceAll(expanded, "%spf", std::to_string(spf));

    RecordingPath result;
    std::string full = replaceAll(ServerContext::instance().config.recordings_prefix + "/" + expanded, "//", "/");
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) {
        result.fileName = full;
    } else {
        // Cut from the text that still holds the "/%%/" marker; path and relativePath lose it
        // below.
        result.folder = full.substr(0, slash + 1);
        result.fileName = full.substr(slash + 1);
    }
    result.path = replaceAll(full, "/%%/", "/");
    result.relativePath = replaceAll(expanded, "/%%/", "/");
    return result;
}

// Works on the text alone, without looking at the disk. An absolute value ignores base; base
// "/rec" with "a/./../b" gives "/rec/b". Doubled and trailing slashes disappear.
std::string RecordingFile::NormalizePath(const std::string& base, const std::string& value) {
    std::string result = value.empty() || value[0] != '/' ? base : "";
    size_t start = 0;
    while (start <= value.size()) {
        size_t slash = value.find('/', start);
        if (slash == std::string::npos)
            slash = value.size();
        const std::string component = value.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            const size_t last = result.rfind('/');
            // Going up from the top level stays there: the empty text stands for the root until a
            // component follows or the end turns it into "/".
            result = last == std::string::npos || last == 0 ? "" : result.substr(0, last);
            continue;
        }
        if (result != "/")
            result += "/";
        result += component;
    }
    return result.empty() ? "/" : result;
}

std::string RecordingFile::CheckRecordingsPrefix(const std::string& value) {
    return CheckRecordingsPrefix(value, ServerContext::instance().config.recordings_prefix);
}

std::string RecordingFile::CheckRecordingsPrefix(const std::string& value, const std::string& prefix) {
    // The file calls would stop at a NUL and see another path than this check.
    if (value.find('\0') != std::string::npos)
        return "Path holds a NUL character";
    if (value.size() >= PATH_MAX)
        return "Path is too long";
    const std::string normalized = NormalizePath("/", value);
    // Without a prefix there is nothing to compare, so only the two tests above apply.
    if (prefix.empty())
        return "";
    // The character after the prefix must be a slash: with "/rec", "/rec/a" passes and
    // "/recordings/a" does not. A prefix that ends in a slash already brings its own.
    const bool inside =
        normalized == prefix ||
        (normalized.compare(0, prefix.size(), prefix) == 0 &&
         (prefix.back() == '/' || (normalized.size() > prefix.size() && normalized[prefix.size()] == '/')));
    if (!inside)
        return "Path doesn't start with recordings prefix, path: " + normalized;
    // Inside on paper may still be outside on disk: a link below the prefix
    // can lead anywhere, also through "link/..". The prefix itself may be a
    // link (a card's mount point), so both sides are resolved.
    // Relative texts start from "/", as in the lexical check above (the path
    // builder always gives absolute paths).
    auto anchored = [](const std::string& text) { return !text.empty() && text[0] == '/' ? text : "/" + text; };
    std::string error;
    const std::string resolvedPrefix = resolvePath(anchored(prefix), error);
    if (resolvedPrefix.empty())
        return "Recordings prefix cannot be resolved: " + error;
    const std::string resolved = resolvePath(anchored(value), error);
    if (resolved.empty())
        return "Path cannot be resolved, path: " + normalized;
    if (!isPathInside(resolved, resolvedPrefix))
        return "Path leads outside recordings prefix through a link, path: " + normalized;
    return "";
}
