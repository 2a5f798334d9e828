#pragma once

#include "recording/recordingSource.h"

#include <memory>
#include <string>

class ClientConnectionBase;
class RtspClient;
class RtspSessionInfo;

// An item pulled from another RTSP server: the handshake runs at start, PLAY
// is sent at the first read, and the item ends when the server's stream
// stops or fails.
class RecordingRtspSource : public RecordingSource,
                            public EventListener,
                            public std::enable_shared_from_this<RecordingRtspSource> {
public:
    RecordingRtspSource(std::string url, std::string protocol, std::string proxyAddress, int proxyPort,
                        std::string channel, uint64_t start, uint64_t end, uint64_t startTime);
    ~RecordingRtspSource() override;

    // Trims count from the start of the range the server reported in its
    // PLAY reply: a server may start earlier than asked (at a key frame) or
    // ignore the asked start altogether (no range: it plays from 0).
    uint64_t GetStartOffset() override;
    uint64_t GetEndOffset() override;
    bool IsValid() override { return valid; }
    void StartReading() override;
    void ReadMessages() override;

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

protected:
    void onInterleavedMessage(const InterleavedMessageContainer& container,
                              const std::shared_ptr<UserData>& userData) override;

private:
    void EndItem();
    uint64_t RangeStart() const;

    std::string url;
    std::string protocol;
    std::string proxyAddress;
    int proxyPort;
    std::string channel;
    uint64_t startTime;
    std::shared_ptr<RtspSessionInfo> session;
    std::shared_ptr<ClientConnectionBase> transport;
    std::shared_ptr<RtspClient> client;
    bool valid = true;
    bool started = false;
    bool ended = false;
};
