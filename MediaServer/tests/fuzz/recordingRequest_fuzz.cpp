// A recording-add request body from outside, applied to a live stream: only
// levels whose every file lies below the recordings prefix and whose values
// fit the recorder are accepted, and the JSON that reports the recorder and
// its blocks stays valid JSON that gives the names back unchanged.
#include "communication/connectionLive.h"
#include "http/apiJson.h"
#include "http/recordingRoutes.h"
#include "recording/recordingInfo.h"
#include "streams/streamRecorders.h"
#include "recording/recorder.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "utils/logger.h"
#include "serverContext.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char* const kPrefix = "/data/rec";

bool isJson(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    return !document.HasParseError();
}

std::string member(const std::string& json, const char* key) {
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key) || !document[key].IsString())
        abort();
    return std::string(document[key].GetString(), document[key].GetStringLength());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ServerLogger::setLevel(0);
    ServerContext::instance().config.recordings_prefix = kPrefix;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document document;
    if (!parseApiJsonObject(text, document))
        return 0;
    RecordingAddRequest request;
    if (readRecordingAddRequest(document, request).status != 200)
        return 0;

    // A stream of that name, without a source: nothing is recorded.
    auto& registry = ServerContext::instance().liveConnections;
    auto stream = std::make_shared<ConnectionLive>(request.streamName, false, false, "", "push", "", 80, "");
    registry[request.streamName] = stream;
    const ApiResponse added = addRecording(request.triggered, request.streamName, request.recordingName,
                                           request.mipLevels, request.startTime, request.prebuffer, request.postbuffer);
    const auto recorder = stream->findRecorder(request.recordingName);
    if ((added.status == 200) != (recorder != nullptr))
        abort();
    if (recorder) {
        for (const MipLevel& level : recorder->GetMipLevels()) {
            if (level.segmentDuration <= 0 || level.firstSegmentDuration < 0 || level.spf < 0 ||
                level.firstFrameTime < 0)
                abort();
            // Whatever time and spf a file is built for, it stays inside.
            for (uint64_t time : {uint64_t{1}, uint64_t{1700000000000000}, uint64_t{4102444800000000}}) {
                const auto path =
                    RecordingFile::BuildPath(level.recordingFilePath, time, static_cast<uint32_t>(level.spf));
                if (!RecordingFile::CheckRecordingsPrefix(path.path).empty())
                    abort();
            }
        }
        if (!isJson(recordingListJson()))
            abort();
        // A block reported for it names stream, recording and file exactly.
        RecordingBlockData block;
        block.recordingFilePath = request.mipLevels.front().recordingFilePath;
        const std::string info = recordingInfoJson(request.streamName, request.recordingName, block);
        if (member(info, "stream_name") != request.streamName ||
            member(info, "recording_name") != request.recordingName ||
            member(info, "recording_file_path") != block.recordingFilePath ||
            member(recordingInfoJson(block), "recording_file_path") != block.recordingFilePath)
            abort();
        if (addRecording(0, request.streamName, request.recordingName, request.mipLevels, -1, 0, 0).status != 409)
            abort();
    }
    stream->removeRecorder(request.recordingName);
    registry.erase(request.streamName);
    return 0;
}
