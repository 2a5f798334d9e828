#pragma once

#include "communication/connection.h"
#include "communication/streamProtocolOptions.h"
#include "utils/url.h"

#include <map>
#include <memory>
#include <string>
#include <sys/time.h>

class ClientConnectionBase;
class Recorder;
class RtpBuffer;
class SenderReportStore;
class ServerConnectionBase;
class Timer;

// One named live input stream and the owner of everything that keeps it
// flowing. A pulled stream reads an RTSP source (its `source`, an
// RtspClient) over a client transport and feeds players through an
// RtpBuffer; a pushed stream has only a source (the pushing client's server
// connection) and neither transport nor buffer. Registered by name in
// ServerContext::liveConnections, which owns it. Reports what happens to
// the main application as notifications: "InStreamStart", "InStreamStop",
// "OutStreamStart", "OutStreamStop" and, for its recorders,
// "RecordingBlockStart", "RecordingBlockCreated", "RecordingBlockNewFrame"
// and "RecordingStop". A keep-alive stream whose source fails is replaced,
// 5 seconds later, by a copy of itself with a fresh pipeline under the same
// name; its recorders go on in continuation recorders. Loop thread only.
class ConnectionLive : public Connection, public std::enable_shared_from_this<ConnectionLive> {
public:
    ConnectionLive(const std::string& name, bool keepAlive, bool listed, const std::string& rtspUrl,
                   const std::string& protocol, const std::string& proxyAddress, int proxyPort, const std::string& tag);
    // The replacement of a failed keep-alive stream: same settings, an empty
    // session and a new pipeline of the same kind (transport copied from the
    // previous one, RtspClient continuing its statistics, new RtpBuffer,
    // a continuation of every recorder), linked but not yet listened to and
    // not started. A previous stream without a client transport gives a
    // copy without a pipeline.
    ConnectionLive(const ConnectionLive& previous);
    ~ConnectionLive() override;

    ConnectionLive& operator=(const ConnectionLive&) = delete;

    static constexpr int reconnectDelaySeconds = 5;

    // Takes the pipeline and listens to every part of it. With a transport,
    // transport and source are linked both ways (the source's requests
    // leave through its default link); with a buffer, the source feeds it.
    // A pushed stream passes only its source. Needs the connection held by
    // a shared_ptr.
    void setPipeline(std::shared_ptr<ClientConnectionBase> transport, std::shared_ptr<CommunicatorBase> source,
                     std::shared_ptr<RtpBuffer> rtpBuffer);

    bool getKeepAlive() const { return keepAlive; }
    bool isListed() const { return listed; }
    const std::string& getRtspUrl() const { return rtspUrl; }
    const std::string& getProtocol() const { return protocol; }
    const std::string& getProxyAddress() const { return proxyAddress; }
    int getProxyPort() const { return proxyPort; }
    const std::string& getTag() const { return tag; }

    const std::shared_ptr<ClientConnectionBase>& getTransport() const { return transport; }
    // The producer of the stream's messages: consumers that take the stream
    // unbuffered (switcher, recorders, unbuffered players) link to it.
    const std::shared_ptr<CommunicatorBase>& getSource() const { return source; }
    const std::shared_ptr<RtpBuffer>& getRtpBuffer() const { return rtpBuffer; }

    // Takes a recorder of the stream under its recording name: it reports
    // to this connection and is fed by the source. False, with nothing
    // changed, when the name is taken.
    bool addRecorder(const std::string& recordingName, const std::shared_ptr<Recorder>& recorder);
    // The recorder of that name; null when none.
    std::shared_ptr<Recorder> findRecorder(const std::string& recordingName) const;
    // Releases the recorder, which reports its open files with the stop
    // flag ("RecordingBlockCreated", then "RecordingStop"). False when none.
    bool removeRecorder(const std::string& recordingName);
    const std::map<std::string, std::shared_ptr<Recorder>>& getRecorders() const { return recorders; }

    bool isReady() override { return ready; }
    // Steady-clock microseconds when the stream's last message arrived; 0
    // before the first, and always for a pushed stream (it has no buffer).
    int64_t getLastArrivalUs() const;
    // The same for its last video packet.
    int64_t getLastVideoArrivalUs() const;
    // Steady-clock microseconds when this stream was asked for (made, or
    // made again by a reconnection): a stream that is still not ready has
    // been waited for since then.
    int64_t getAskedUs() const { return askedUs; }
    bool isReconnectPending() const { return reconnectTimer != nullptr; }
    bool isClosed() const { return closed; }
    size_t getClientCount() const { return clients.size(); }

    // "rtspUrl: <url without user-info>, protocol: <protocol>" and, with a
    // proxy, ", proxyAddress: <address>, proxyPort: <port>".
    std::string getDescription() override;
    std::shared_ptr<const InterleavedMessageContainer> getSenderReport(int channelIndex) const override;
    bool timedBySource() const override { return true; }
    uint64_t getFirstPacketTime(int channelIndex) const override;

    // Events of the transport, the source, the buffer, the recorders, the
    // attached clients, the switcher (key-frame requests) and the control
    // API (removal).
    void onEvent(const Id& sender, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

    // Removes every attached client that came through the named alias.
    void stopAlias(const std::string& aliasName);
    void removeClient(const Id& client);
    // Ends the stream: stop notifications, then it leaves the registry. Once.
    void close();
    // Replaces the stream by its copy after the reconnection delay; one
    // pending reconnection at a time.
    void reconnect();

    // Tests shorten the reconnection delay; copies keep it.
    void setReconnectDelay(const timeval& delay) { reconnectDelay = delay; }

    // The data of "InStreamStart": the stream name and the stream list of
    // its description ("[]" while it has none).
    std::string buildInStreamStartData();

private:
    static std::shared_ptr<ServerConnectionBase> asServerConnection(const std::shared_ptr<CommunicatorBase>& client);

    static void onReconnectTimer(const std::shared_ptr<UserData>& userData);
    void replaceByCopy();
    void linkPipeline();
    void listenToPipeline();
    void onClientPlaying(const Id& sender);
    void notify(const std::string& kind, const std::string& data);
    void notifyOutStream(const char* kind, const ServerConnectionBase& client, const Alias& alias);
    void onRecordingEvent(unsigned type, const std::shared_ptr<EventMetadata>& metadata);
    void sendRecordingStop(const std::shared_ptr<UserData>& userData);
    void releaseRecorders();

    std::shared_ptr<ClientConnectionBase> transport;
    std::shared_ptr<CommunicatorBase> source;
    std::shared_ptr<RtpBuffer> rtpBuffer;
    // Fed by `source`, pulled or pushed.
    std::shared_ptr<SenderReportStore> senderReports;
    // By recording name. Linked from `source`, listened to, carried over
    // into the copy of a reconnection; released when the stream closes.
    std::map<std::string, std::shared_ptr<Recorder>> recorders;
    bool keepAlive;
    bool listed;
    std::string rtspUrl;
    std::string protocol;
    std::string proxyAddress;
    int proxyPort;
    std::string tag;
    bool ready = false;
    bool closed = false;
    int64_t askedUs = 0;
    std::unique_ptr<Timer> reconnectTimer;
    timeval reconnectDelay{reconnectDelaySeconds, 0};
};
