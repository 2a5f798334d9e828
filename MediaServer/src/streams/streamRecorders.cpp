/*
 * Validates a recording request against a registered live stream and attaches a new recorder to
 * it. The checks run from stream to name to values, the first failure decides the reply, and the
 * stream is changed only after all have passed.
 */
#include "streams/streamRecorders.h"

#include "communication/connectionLive.h"
#include "recording/recorder.h"
#include "serverContext.h"

#include <memory>

StreamResult addRecording(int triggered, const std::string& streamName, const std::string& recordingName,
                          const std::vector<MipLevel>& mipLevels, int64_t startTime, int64_t prebuffer,
                          int64_t postbuffer) {
    const auto& registry = ServerContext::instance().liveConnections;
    auto found = registry.find(streamName);
    // An unknown name and a registered null pointer both give "Stream not found".
    auto stream = found == registry.end() ? nullptr : found->second;
    if (!stream)
        return StreamResult(400, "Stream not found");
    if (stream->findRecorder(recordingName))
        return StreamResult(409, "Recorder already exists");
    if (mipLevels.empty())
        return StreamResult(400, "Mip levels have to be specified");
    // The recorder keeps these unsigned: out of range they would wrap.
    if (startTime < -1)
        return StreamResult(400, "start_time must not be negative");
    std::string error = checkTriggerBuffers(prebuffer, postbuffer);
    if (error.empty())
        error = checkMipLevels(mipLevels);
    if (!error.empty())
        return StreamResult(400, error);

    // After the check above only -1 can be negative here: it becomes kNoStartTime, while 0 stays a
    // real start time. The narrowing casts below likewise depend on checkTriggerBuffers having
    // passed.
    const uint64_t start = startTime < 0 ? Recorder::kNoStartTime : static_cast<uint64_t>(startTime);
    auto recorder =
        std::make_shared<Recorder>(recordingName, mipLevels, triggered, start, static_cast<uint32_t>(prebuffer),
                                   static_cast<uint32_t>(postbuffer), stream->getSdp());
    stream->addRecorder(recordingName, recorder);
    return StreamResult(200, "OK");
}
