// The recording file reader on arbitrary bytes: header, SDP, index and
// frames are all taken from the file, so none may be trusted.
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"
#include "utils/logger.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string filePath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ServerLogger::setLevel(0);
    filePath = "/tmp/recordingFile_fuzz_" + std::to_string(getpid()) + ".rtp";
    std::atexit([] { std::remove(filePath.c_str()); });
    return 0;
}

// Byte 0: read mode (bit 0) and range (bits 1-2); the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    FILE* out = std::fopen(filePath.c_str(), "wb");
    if (!out)
        abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, out) != size - 1)
        abort();
    std::fclose(out);

    const int ioMode = (data[0] & 1) ? RecordingFile::IoStreamRead : RecordingFile::IoReadAll;
    static const uint64_t starts[] = {0, 1, 500000, UINT64_MAX};
    const uint64_t start = starts[(data[0] >> 1) & 3];
    const uint64_t end = (data[0] & 8) ? 600000 : 0;
    RecordingFile file;
    if (!file.Open(filePath, RecordingFile::ModeRead, ioMode))
        return 0;
    const auto header = file.GetHeader();
    const std::string& sdp = file.GetHeaderData();
    if (header && sdp.size() > header->headerDataLength)
        abort();
    const uint64_t fileSize = size - 1;
    if (auto footer = file.GetFooter()) {
        if (footer->totalFileLength != fileSize || footer->positions.size() != footer->count)
            abort();
        for (const auto& position : footer->positions) {
            if (position.fileOffset >= fileSize)
                abort();
        }
    }
    if (!file.PrepareFileData(start, end))
        return 0;
    uint64_t total = 0;
    while (auto message = file.ReadMessage()) {
        total += message->GetSize();
        if (message->GetSize() < 4 || message->GetData()[0] != '$' || total > fileSize)
            abort();
    }
    return 0;
}
