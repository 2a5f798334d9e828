// Restore on arbitrary, damaged recording files: the analyser ends once,
// never writes its input, and what it rebuilds is a well-formed file.
#include "aliases/recordingItem.h"
#include "recording/recordingAnalyser.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"
#include "utils/logger.h"
#include "serverContext.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include <event2/event.h>

namespace {

std::string folder;
event_base* base = nullptr;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ServerLogger::setLevel(0);
    folder = "/tmp/recordingRestore_fuzz_" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    });
    ServerContext::instance().config.recordings_prefix = folder;
    base = event_base_new();
    ServerContext::instance().eventBase = base;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string inputPath = folder + "/in.rtp";
    const std::string outputPath = folder + "/out.rtp";
    {
        std::ofstream out(inputPath, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::remove(outputPath.c_str());

    int calls = 0;
    std::shared_ptr<RecordingBlockData> result;
    auto analyser = std::make_shared<RecordingAnalyser>();
    RecordingItem item;
    item.path = "in.rtp";
    analyser->Start(item, "out.rtp", [&](const std::shared_ptr<RecordingBlockData>& block) {
        ++calls;
        result = block;
    });
    // Every batch is one pass; a file of this size ends long before this.
    for (size_t pass = 0; calls == 0 && pass < size + 16; ++pass)
        event_base_loop(base, EVLOOP_NONBLOCK);
    analyser.reset();
    if (calls != 1)
        abort();
    if (contents(inputPath) != input)
        abort();
    if (result) {
        const std::string rebuilt = contents(outputPath);
        if (rebuilt.size() != result->bytes || result->recordingFilePath != "out.rtp")
            abort();
        RecordingFile file;
        if (!file.Open(outputPath, RecordingFile::ModeRead, RecordingFile::IoReadAll))
            abort();
        auto footer = file.GetFooter();
        if (!footer || footer->totalFileLength != rebuilt.size() || footer->positions.empty())
            abort();
    }
    return 0;
}
