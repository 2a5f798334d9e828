#pragma once

#include "aliases/playbackSpeed.h"
#include "aliases/recordingItem.h"
#include "communication/communicatorBase.h"
#include "rtsp/sdp.h"

#include <cstdint>
#include <memory>
#include <vector>

class Concat;
class OutputStream;
class Timer;

// The video frames a publisher sent (their message times, µs).
class MetadataRecordingSent : public EventMetadata {
public:
    std::vector<uint64_t> frameTimestamps;
};

// Plays a list of recordings as one RTP stream to its one client: timestamps
// continue across items and speeds, sparse playback keeps one key frame per
// spf seconds, and the output is paced when realtime is asked for.
class RecordingPublisher : public CommunicatorBase,
                           public EventListener,
                           public std::enable_shared_from_this<RecordingPublisher> {
public:
    RecordingPublisher(const std::vector<RecordingItem>& items, std::shared_ptr<RtspSessionInfo> output,
                       PlaybackSpeed playbackSpeed, unsigned spf, double speed, bool sendNotification);
    ~RecordingPublisher() override;

    // With `readAtOnce` the first file is opened within the call, whatever
    // "io_read_async" says, for a caller that needs its description now.
    void start(bool readAtOnce = false);
    void addRecordings(const std::vector<RecordingItem>& newItems);
    // The client's transport has written what it was given.
    void onOutputDrained();
    void readMore();

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

protected:
    void doAddLink(const std::shared_ptr<CommunicatorBase>& target, const std::shared_ptr<UserData>& userData,
                   bool dataEnabled, bool messagesEnabled) override;
    void onInterleavedMessage(const InterleavedMessageContainer& container,
                              const std::shared_ptr<UserData>& userData) override;

private:
    struct ChannelIn {
        Sdp::SampleInfo sampleInfo;
        int lastSegmentIndex = -1;
        uint64_t timestamp = 0;
        uint32_t lastInputTimestamp = 0;
        // The last message stepped back within its segment (a B-frame).
        bool steppedBack = false;
        // The smallest forward step between two video frames sent (output
        // ticks): the frame interval.
        uint64_t frameStep = 0;
    };

    bool initializeOutputStream();
    void pushToOutput(const InterleavedMessageContainer& container, int media, uint64_t timestamp, bool itemStart);
    void readMoreLater();
    void notifyError(const std::string& text);

    std::vector<RecordingItem> items;
    std::shared_ptr<RtspSessionInfo> session;
    std::shared_ptr<Concat> concat;
    PlaybackSpeed realtime;
    uint64_t spf;
    double speed;
    bool sendNotification;
    std::unique_ptr<Timer> readTimer;
    bool delivered = false;
    bool ended = false;
    bool initialized = false;
    ChannelIn channelIn[2];
    std::unique_ptr<OutputStream> output;
    std::shared_ptr<MetadataRecordingSent> sent = std::make_shared<MetadataRecordingSent>();
};
