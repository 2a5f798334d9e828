/*
 * Lets HTTP clients add, remove, trigger, inspect and restore recordings. The handlers for an
 * existing recorder share findRecorderOfBody, which parses the body, finds the stream and then its
 * recorder, and sends the error reply itself, so a handler just returns when it fails. Adding a
 * recorder first collects the body into a RecordingAddRequest, and listing walks the live
 * connections directly. Restoring is the one asynchronous route: an analyser does the work and its
 * callback answers the request later.
 */
#include "http/recordingRoutes.h"

#include "communication/connectionLive.h"
#include "http/apiJson.h"
#include "http/httpApi.h"
#include "http/routeHelpers.h"
#include "recording/recorder.h"
#include "recording/recordingAnalyser.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "recording/recordingInfo.h"
#include "streams/streamRecorders.h"
#include "serverContext.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// True when the member is a JSON integer, stored clamped to the 32-bit
// range: a value that does not fit must be refused, not wrapped.
bool getClampedInt(const rapidjson::Value& object, const char* key, int& value) {
    // RapidJSON asserts when FindMember is called on a value that is not an object.
    if (!object.IsObject())
        return false;
    auto member = object.FindMember(key);
    if (member == object.MemberEnd())
        return false;
    // 3000000000 is stored as 2147483647 and -3000000000 as -2147483648, while 2.0 is a double and
    // is refused. On false the value is untouched, which callers use to keep their defaults.
    const rapidjson::Value& number = member->value;
    if (number.IsInt64())
        value = static_cast<int>(std::clamp<int64_t>(number.GetInt64(), kInt32Min, kInt32Max));
    else if (number.IsUint64())
        value = static_cast<int>(kInt32Max);
    else
        return false;
    return true;
}

// The same for 64-bit values, clamped to the signed range.
bool getClampedInt64(const rapidjson::Value& object, const char* key, int64_t& value) {
    if (!object.IsObject())
        return false;
    auto member = object.FindMember(key);
    if (member == object.MemberEnd())
        return false;
    // The signed test must come first: IsUint64 also holds for small positive numbers, so the
    // second branch is left with those above the signed range. 9223372036854775808 becomes
    // 9223372036854775807.
    const rapidjson::Value& number = member->value;
    if (number.IsInt64())
        value = number.GetInt64();
    else if (number.IsUint64())
        value = std::numeric_limits<int64_t>::max();
    else
        return false;
    return true;
}

// The body of a per-recorder route with its stream and recorder; false
// after replying.
struct RecorderTarget {
    // Kept after the lookup so that a handler can read its own members from it, as recordingInfo
    // does with "spf".
    rapidjson::Document body;
    std::shared_ptr<ConnectionLive> stream;
    // A shared reference, so the recorder stays alive while the handler works on it.
    std::shared_ptr<Recorder> recorder;
    std::string recordingName;
};

// Body errors answer 400 and failed lookups 404. After false a reply must not be sent again; after
// true both stream and recorder are set and the caller owes the reply.
bool findRecorderOfBody(evhttp_request* request, RecorderTarget& target) {
    if (!HttpApi::readJsonBody(request, target.body))
        return false;
    std::string streamName;
    if (!getJsonNonEmptyString(target.body, "stream_name", streamName) ||
        !getJsonNonEmptyString(target.body, "recording_name", target.recordingName)) {
        replyInvalidBody(request);
        return false;
    }
    target.stream = findLiveStream(streamName);
    if (!target.stream) {
        reply(request, 404, "Stream not found");
        return false;
    }
    target.recorder = target.stream->findRecorder(target.recordingName);
    if (!target.recorder) {
        reply(request, 404, "Recorder not found");
        return false;
    }
    return true;
}

} // namespace

void parseMipLevels(const rapidjson::Value& array, std::vector<MipLevel>& levels) {
    // Anything but an array adds nothing; levels already in the vector are kept in every case.
    if (!array.IsArray())
        return;
    for (const rapidjson::Value& element : array.GetArray()) {
        MipLevel level;
        if (!element.IsObject() || !getJsonNonEmptyString(element, "recording_file_path", level.recordingFilePath) ||
            !getClampedInt(element, "recording_segment_duration", level.segmentDuration))
            continue;
        // Set before the optional read, which changes it only on success. With a segment duration
        // of 60, a first duration of 15 gives 15, while a missing one or the string "15" leaves
        // 60.
        level.firstSegmentDuration = level.segmentDuration;
        getClampedInt(element, "recording_first_segment_duration", level.firstSegmentDuration);
        getClampedInt(element, "spf", level.spf);
        getClampedInt64(element, "first_frame_time", level.firstFrameTime);
        levels.push_back(level);
    }
}

ApiResponse readRecordingAddRequest(const rapidjson::Value& body, RecordingAddRequest& request) {
    const rapidjson::Value* levels = getJsonArray(body, "mip_levels");
    if (!getJsonNonEmptyString(body, "stream_name", request.streamName) ||
        !getJsonNonEmptyString(body, "recording_name", request.recordingName) || !levels)
        return ApiResponse(400, HttpApi::invalidBodyText);
    std::string type;
    // Only the exact string "triggered" selects this mode; a missing member, another type or
    // another spelling gives 0.
    request.triggered = getJsonString(body, "recording_type", type) && type == "triggered" ? 1 : 0;
    // The results are ignored on purpose: a missing or wrongly typed member leaves the default of
    // the request struct, such as -1 for no start time.
    getClampedInt64(body, "start_time", request.startTime);
    getClampedInt64(body, "prebuffer", request.prebuffer);
    getClampedInt64(body, "postbuffer", request.postbuffer);
    // Elements dropped here do not fail the request, so it can return 200 with an empty level
    // list.
    parseMipLevels(*levels, request.mipLevels);
    return ApiResponse(200, "OK");
}

const char* triggerStateName(int state) {
    switch (state) {
    case RecorderWaiting:
        return "STOPPED";
    case RecorderStopping:
        return "STOPPING";
    default:
        return "STARTED";
    }
}

std::string recordingListJson() {
    std::string text = "[";
    // One flag for all streams, because the list is flat: a flag per stream would lose the comma
    // between the last recorder of one stream and the first of the next.
    bool first = true;
    for (const auto& [streamName, stream] : ServerContext::instance().liveConnections) {
        if (!stream)
            continue;
        for (const auto& [recordingName, recorder] : stream->getRecorders()) {
            if (!first)
                text += ",";
            first = false;
            text += "{\"stream_name\":" + quotedJson(streamName) + ",\"recording_name\":" + quotedJson(recordingName) +
                    ",\"start_time\":" + std::to_string(static_cast<int64_t>(recorder->GetStartTime())) +
                    ",\"mip_levels\":[";
            bool firstLevel = true;
            for (const MipLevel& level : recorder->GetMipLevels()) {
                if (!firstLevel)
                    text += ",";
                firstLevel = false;
                // The numbers are written as unsigned, so a stored -1 would appear as 4294967295
                // in the 32-bit fields.
                text +=
                    "{\"recording_file_path\":" + quotedJson(level.recordingFilePath) +
                    ",\"recording_first_segment_duration\":" +
                    std::to_string(static_cast<uint32_t>(level.firstSegmentDuration)) +
                    ",\"recording_segment_duration\":" + std::to_string(static_cast<uint32_t>(level.segmentDuration)) +
                    ",\"spf\":" + std::to_string(static_cast<uint32_t>(level.spf)) +
                    ",\"first_frame_time\":" + std::to_string(static_cast<uint64_t>(level.firstFrameTime)) + "}";
            }
            text += "]}";
        }
    }
    return text + "]";
}

void recordingAdd(evhttp_request* request, HttpApi&) {
    rapidjson::Document body;
    if (!HttpApi::readJsonBody(request, body))
        return;
    RecordingAddRequest add;
    ApiResponse read = readRecordingAddRequest(body, add);
    if (read.status != 200) {
        HttpApi::sendResponse(request, read);
        return;
    }
    // The levels and times have only been read so far; the outcome of addRecording, success or
    // refusal, is sent on unchanged.
    HttpApi::sendResponse(request, addRecording(add.triggered, add.streamName, add.recordingName, add.mipLevels,
                                                add.startTime, add.prebuffer, add.postbuffer));
}

void recordingRemove(evhttp_request* request, HttpApi&) {
    RecorderTarget target;
    if (!findRecorderOfBody(request, target))
        return;
    // Released here: its last files and "RecordingStop" are reported now.
    target.recorder.reset();
    // If the handler still held its own reference, the recorder would outlive this call and end
    // only after the reply.
    target.stream->removeRecorder(target.recordingName);
    reply(request, 200, "OK");
}

void recordingStartTriggered(evhttp_request* request, HttpApi&) {
    RecorderTarget target;
    if (!findRecorderOfBody(request, target))
        return;
    target.recorder->StartTriggered();
    reply(request, 200, "OK");
}

void recordingStopTriggered(evhttp_request* request, HttpApi&) {
    RecorderTarget target;
    if (!findRecorderOfBody(request, target))
        return;
    target.recorder->StopTriggered();
    reply(request, 200, "OK");
}

void recordingGetTriggerState(evhttp_request* request, HttpApi&) {
    RecorderTarget target;
    if (!findRecorderOfBody(request, target))
        return;
    reply(request, 200, triggerStateName(target.recorder->GetTriggerState()));
}

void recordingDropMiplevels(evhttp_request* request, HttpApi&) {
    RecorderTarget target;
    if (!HttpApi::readJsonBody(request, target.body))
        return;
    int64_t time = 0;
    // Checked before the recorder is looked up, so a missing or negative time answers 400 even
    // when the stream does not exist.
    if (!getJsonInt64(target.body, "min_miplevel_time", time)) {
        replyInvalidBody(request);
        return;
    }
    // A negative time would wrap to the end of time and drop every file.
    if (time < 0) {
        reply(request, 400, "min_miplevel_time must not be negative");
        return;
    }
    if (!findRecorderOfBody(request, target))
        return;
    target.recorder->DropMipLevels(static_cast<uint64_t>(time));
    reply(request, 200, "OK");
}

void recordingInfo(evhttp_request* request, HttpApi&) {
    RecorderTarget target;
    if (!findRecorderOfBody(request, target))
        return;
    int spf = 0;
    // The result is ignored: without a usable "spf" the lookup is made with 0.
    getJsonInt(target.body, "spf", spf);
    auto block = target.recorder->GetRecordingInfo(spf);
    if (!block) {
        reply(request, 404, "Recording info not found");
        return;
    }
    HttpApi::sendResponse(
        request, ApiResponse(200, recordingInfoJson(target.stream->getName(), target.recordingName, *block), true));
}

void recordingList(evhttp_request* request, HttpApi&) {
    HttpApi::sendResponse(request, ApiResponse(200, recordingListJson(), true));
}

void recordingRestore(evhttp_request* request, HttpApi& api) {
    rapidjson::Document body;
    if (!HttpApi::readJsonBody(request, body))
        return;
    RecordingItem item;
    std::string destination;
    if (!getJsonNonEmptyString(body, "recording_file_path", item.path) ||
        !getJsonNonEmptyString(body, "destination_file_path", destination)) {
        replyInvalidBody(request);
        return;
    }
    // Both names are expanded by BuildPath first, so the checks below apply to the resulting file
    // paths and not to the raw request text. They are later compared in normalized form because
    // one file can be spelled in several ways.
    const auto sourcePath = RecordingFile::BuildPath(item.path, 0, 0).path;
    const auto destinationPath = RecordingFile::BuildPath(destination, 0, 0).path;
    // The source comes first, so its error is the one reported when both paths are refused.
    // Nothing has been started at this point.
    for (const auto& path : {sourcePath, destinationPath}) {
        const std::string error = RecordingFile::CheckRecordingsPrefix(path);
        if (!error.empty()) {
            reply(request, 400, error);
            return;
        }
    }
    // Restoring in place would truncate the only copy before it is read.
    if (RecordingFile::NormalizePath("/", sourcePath) == RecordingFile::NormalizePath("/", destinationPath)) {
        reply(request, 400, "Destination is the recording file itself");
        return;
    }

    auto analyser = std::make_shared<RecordingAnalyser>();
    const Id key = analyser->getId();
    // Must precede Start: a callback that ran during Start would otherwise find no entry to
    // remove, and the entry added afterwards would stay behind.
    api.addPendingRestore(key, analyser);
    // The callback can run after this handler has returned, so it carries a pointer to the HttpApi
    // object, which must still exist then. It captures the key and not the analyser, which avoids
    // the analyser holding a reference to itself through its own callback.
    HttpApi* owner = &api;
    // Runs once; the analyser stays alive until it returns.
    analyser->Start(item, destination, [owner, key, request](const std::shared_ptr<RecordingBlockData>& block) {
        // The entry is removed whether or not a block was produced, so a failed restore leaves
        // nothing pending either. A null block is the failure case and answers 404.
        owner->removePendingRestore(key);
        if (block)
            HttpApi::sendResponse(request, ApiResponse(200, recordingInfoJson(*block), true));
        else
            reply(request, 404, "Recording info not found");
    });
}
