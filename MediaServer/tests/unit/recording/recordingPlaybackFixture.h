#pragma once

// Recordings of the test camera shared by the playback tests: made once per
// test binary with the recorder (three or more one-second files of one
// chain, video and audio, a key frame every 0.4 s).
#include "aliases/recordingItem.h"
#include "communication/clientConnectionBase.h"
#include "communication/messageContainer.h"
#include "tcp/streamTransport.h"
#include "recording/recorder.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingFile.h"
#include "communication/recordingDownload.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "testSupport/tempDir.h"
#include "testSupport/testCamera.h"
#include "testSupport/testEventLoop.h"
#include "serverContext.h"
#include "utils/timeUtils.h"
#include "utils/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace playbackTest {

// A playlist item of one recording file, trimmed at its start or end when
// the times are not 0.
inline RecordingItem fileItem(const std::string& path, int64_t trimStart = 0, int64_t trimEnd = 0) {
    RecordingItem item;
    item.type = RecordingItem::TypeFile;
    item.path = path;
    item.trimStartTime = trimStart;
    item.trimEndTime = trimEnd;
    return item;
}

struct RecordedFile {
    std::string path; // below the recordings prefix
    uint64_t startTime = 0;
    uint64_t duration = 0;
};

class CreatedBlocks : public EventListener {
public:
    std::vector<std::shared_ptr<RecordingBlockData>> created;
    void onEvent(const Id&, const unsigned& type, const std::string&,
                 const std::shared_ptr<EventMetadata>& metadata) override {
        if (auto block = std::dynamic_pointer_cast<MetadataRecordingBlock>(metadata);
            block && type == RecordingBlockCreated)
            created.insert(created.end(), block->blocks.begin(), block->blocks.end());
    }
};

// The folder lives for the whole test binary; the prefix points at it while
// a test that uses it runs.
class Recordings {
public:
    static Recordings& instance() {
        static Recordings recordings;
        return recordings;
    }
    const std::vector<RecordedFile>& files() const { return recorded; }
    const std::string& error() const { return failure; }
    const std::string& prefix() const { return dir.path(); }

private:
    Recordings() : dir("kestrova_playback") { record(); }

    void record() {
        TestCameraOptions options;
        options.fps = 25;
        options.gop = 10;
        TestCamera camera(options);
        if (!camera.start()) {
            failure = "camera: " + camera.errorOutput();
            return;
        }
        TestEventLoop loop;
        const std::string savedPrefix = ServerContext::instance().config.recordings_prefix;
        ServerContext::instance().config.recordings_prefix = dir.path();
        std::string error;
        auto transport = makeStreamTransport(Url(camera.url()), "rtsp", "", 80, error);
        if (!transport) {
            failure = error;
            return;
        }
        auto session = std::make_shared<RtspSessionInfo>();
        auto client = std::make_shared<RtspClient>(camera.url(), 0, 0, "", "", "av", true, session);
        transport->addLink(client, nullptr, true, true);
        client->setDefaultLink(transport, nullptr, true, true);
        MipLevel full;
        full.recordingFilePath = "cam/%time.rtp";
        full.firstSegmentDuration = 1;
        full.segmentDuration = 1;
        auto recorder =
            std::make_shared<Recorder>("camera", std::vector<MipLevel>{full}, 0, Recorder::kNoStartTime, 0, 0, session);
        auto events = std::make_shared<CreatedBlocks>();
        recorder->addListener(events);
        client->addLink(recorder, nullptr, true, true);
        client->play();
        if (!loop.runUntil([&] { return events->created.size() >= 4; }, std::chrono::seconds(30)))
            failure = "recording did not complete: " + camera.errorOutput();
        recorder.reset();
        client.reset();
        transport.reset();
        ServerContext::instance().config.recordings_prefix = savedPrefix;
        for (const auto& block : events->created)
            recorded.push_back({block->recordingFilePath, block->startTime, block->duration});
    }

    TempDir dir;
    std::vector<RecordedFile> recorded;
    std::string failure;
};

// Points the recordings prefix at the shared folder for one test.
class PrefixScope {
public:
    PrefixScope() : saved(ServerContext::instance().config.recordings_prefix) {
        ServerContext::instance().config.recordings_prefix = Recordings::instance().prefix();
    }
    ~PrefixScope() { ServerContext::instance().config.recordings_prefix = saved; }

private:
    std::string saved;
};

// What reached a consumer: its own copies, taken as delivered.
struct Received {
    InterleavedMessageContainer container;
    uint64_t arrival = 0; // µs, wall clock
    bool isEnd() const { return !container.message && container.info.last; }
};

class Consumer : public CommunicatorBase {
public:
    Consumer() : CommunicatorBase(CommunicatorTypeNone) {}
    std::vector<Received> messages;
    size_t endMarkers = 0;       // moreData false
    size_t batchMarkers = 0;     // moreData true
    std::function<void()> onEnd; // called at the end marker, after it was recorded

    // RTP packets of one medium (1 video, 2 audio), in arrival order.
    std::vector<InterleavedMessageContainer> media(int mediaType) const {
        std::vector<InterleavedMessageContainer> result;
        for (const auto& received : mediaReceived(mediaType))
            result.push_back(received.container);
        return result;
    }
    std::vector<Received> mediaReceived(int mediaType) const {
        std::vector<Received> result;
        for (const auto& received : messages)
            if (received.container.message && received.container.message->IsRtp() &&
                static_cast<int>(received.container.message->GetMediaType()) == mediaType)
                result.push_back(received);
        return result;
    }

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& container, const std::shared_ptr<UserData>&) override {
        if (container.info.handled)
            *container.info.handled = true;
        if (!container.message && container.info.last) {
            if (container.info.recordingDownload && container.info.recordingDownload->moreData)
                ++batchMarkers;
            else
                ++endMarkers;
        }
        messages.push_back({InterleavedMessageContainer::clone(container), static_cast<uint64_t>(currentTimeUs())});
        if (!container.message && container.info.last && onEnd &&
            !(container.info.recordingDownload && container.info.recordingDownload->moreData))
            onEnd();
    }
};

class Events : public EventListener {
public:
    std::vector<std::pair<unsigned, std::string>> events;
    void onEvent(const Id&, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>&) override {
        events.emplace_back(type, message);
    }
    size_t count(unsigned type) const {
        size_t n = 0;
        for (const auto& event : events)
            n += event.first == type ? 1 : 0;
        return n;
    }
};

// How far the recorder's file start times (the arrival of each file's first
// packet, taken on a loop that may have been busy) stray from the media
// clock along a chain of files, in seconds. A continuing chain keeps the
// recorder's start of every file, so message times may stray from the
// media by this much; the RTP timestamps must not add to it.
inline double recordedStartJitter(const std::vector<std::string>& paths) {
    struct FileStart {
        uint64_t time = 0;
        bool video = false;
        uint32_t timestamp[2] = {0, 0};
        bool seen[2] = {false, false};
    };
    std::vector<FileStart> starts;
    for (const auto& path : paths) {
        RecordingFile file;
        EXPECT_TRUE(
            file.Open(RecordingFile::BuildPath(path, 0, 0).path, RecordingFile::ModeRead, RecordingFile::IoReadAll));
        if (!file.PrepareFileData(0, 0) || !file.GetHeader())
            return 0;
        FileStart start;
        start.time = file.GetHeader()->fileStartTime;
        bool first = true;
        while (auto message = file.ReadMessage()) {
            if (!message->IsRtp() || (!message->IsVideo() && !message->IsAudio()))
                continue;
            const int media = message->IsVideo() ? 0 : 1;
            if (first)
                start.video = message->IsVideo();
            first = false;
            if (!start.seen[media]) {
                start.seen[media] = true;
                start.timestamp[media] = message->GetTimestamp();
            }
            if (start.seen[0] && start.seen[1])
                break;
        }
        starts.push_back(start);
    }
    double jitter = 0;
    for (size_t k = 1; k < starts.size(); ++k) {
        const int media = starts[k].video ? 0 : 1;
        const double clockRate = media == 0 ? 90000.0 : 48000.0;
        if (!starts[0].seen[media])
            continue;
        const double onClock =
            static_cast<int32_t>(starts[k].timestamp[media] - starts[0].timestamp[media]) / clockRate;
        const double arrival = static_cast<double>(starts[k].time - starts[0].time) / 1e6;
        jitter = std::max(jitter, std::fabs(arrival - onClock));
    }
    return jitter;
}

} // namespace playbackTest
