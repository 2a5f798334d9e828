#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

class InterleavedMessage;

// One ".rtp" file: a little-endian header, the session description, the
// interleaved frames as received and, when key frames were written, an
// index of them at the end. Writes and reads; nothing read from a file is
// trusted before it was checked against the file's size.
class RecordingFile {
public:
    static constexpr uint8_t kVersion = 4;
    static constexpr uint64_t kChunkSize = 1048576;        // streaming read
    static constexpr uint64_t kStreamBufferSize = 2097152; // two chunks
    static constexpr size_t kWriteBufferLimit = 524288;    // buffered write
    static constexpr uint64_t kFooterFixedSize = 12;       // count + length
    static constexpr uint64_t kPositionSize = 16;

    enum Mode : int { ModeRead = 0, ModeWrite = 1 };
    enum IoMode : int { IoReadAll = 0, IoStreamRead = 1, IoDirectWrite = 2, IoBufferedWrite = 3 };

    struct FileHeader {
        uint8_t version = kVersion;
        uint64_t previousFileStartTime = 0;
        uint64_t fileStartTime = 0;
        uint8_t videoChannel = 0;
        uint8_t audioChannel = 2;
        uint32_t headerDataLength = 0;
    };
    struct KeyFramePosition {
        uint64_t fileOffset = 0;
        uint64_t time = 0; // µs since the file's first video packet
    };
    struct FileFooter {
        uint64_t totalFileLength = 0;
        uint32_t count = 0;
        std::vector<KeyFramePosition> positions;
        uint64_t size() const { return kFooterFixedSize + kPositionSize * positions.size(); }
    };
    struct RecordingPath {
        std::string path;         // full path below the recordings prefix
        std::string folder;       // up to its last "/", marker kept
        std::string relativePath; // expanded template
        std::string fileName;
    };

    RecordingFile() = default;
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    bool Open(const std::string& path, int mode, int ioMode);
    void Close();

    const std::string& GetPath() const { return path; }
    IoMode GetIoMode() const { return ioMode; }
    std::shared_ptr<FileHeader> GetHeader();
    std::shared_ptr<FileFooter> GetFooter();
    const std::string& GetHeaderData();
    uint64_t GetFileSize() const { return fileSize; }

    bool PrepareFileData(uint64_t startTime, uint64_t endTime);
    // Points into the read buffer: valid until the second chunk read after it.
    std::shared_ptr<InterleavedMessage> ReadMessage();
    uint64_t GetFirstKeyFrameTime() const { return rangeStart ? rangeStart->time : 0; }
    uint64_t GetSize() const { return byteCount; }

    bool WriteHeader(const FileHeader& header);
    bool WriteMessage(const std::string& bytes, uint64_t time, bool isKeyFrame);
    bool WriteMessage(const uint8_t* bytes, size_t length, uint64_t time, bool isKeyFrame);
    void Flush();

    static uint64_t HeaderSize(uint8_t version);

    static RecordingPath BuildPath(const std::string& pathTemplate, uint64_t time, uint32_t spf);
    // Error text, empty when the path lies below the configured prefix.
    static std::string CheckRecordingsPrefix(const std::string& path);
    static std::string CheckRecordingsPrefix(const std::string& path, const std::string& prefix);
    static std::string NormalizePath(const std::string& base, const std::string& path);

private:
    std::shared_ptr<FileHeader> ReadHeader();
    std::shared_ptr<FileFooter> ReadFooter();
    void FindRange(uint64_t startTime, uint64_t endTime);
    uint64_t DataBegin() const;
    uint64_t DataEnd() const;
    bool ReadChunk(uint64_t size);
    void ReadExact(char* target, uint64_t length);
    bool Write(const char* bytes, size_t length);
    bool WriteRaw(const char* bytes, size_t length);
    void WriteFooter();

    std::string path;
    Mode mode = ModeRead;
    IoMode ioMode = IoReadAll;
    std::fstream stream;
    std::shared_ptr<FileHeader> header;
    std::string headerData;
    bool headerDataRead = false;
    uint64_t fileSize = 0;
    std::shared_ptr<FileFooter> footer;
    bool footerRead = false;
    uint64_t byteCount = 0;
    std::unique_ptr<char[]> readBuffer;
    uint64_t readBufferSize = 0;
    uint64_t readPosition = 0;
    uint64_t streamPosition = 0; // next file offset to read
    uint32_t lastTimestamp[2] = {0, 0};
    std::shared_ptr<KeyFramePosition> rangeStart;
    std::shared_ptr<KeyFramePosition> rangeEnd;
    std::string writeBuffer;
    bool dataEnded = false;
    bool writeFailed = false;
};
