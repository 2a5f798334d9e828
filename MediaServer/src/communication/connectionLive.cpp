/*
 * Runs a live stream: data passes from the transport through the source to the packet buffer, the
 * sender report store and the recorders, and players take it from the buffer or directly from the
 * source. Events from these parts and from clients meet in onEvent, which sends start and stop
 * notifications and chooses between dropping a client, closing and reconnecting. Reconnecting
 * builds a new object: a timer copies the stream, closes the old one and registers the copy under
 * the same name. The object must be held by a shared_ptr before its pipeline is set or events
 * reach it.
 */
#include "communication/connectionLive.h"

#include "aliases/alias.h"
#include "communication/clientConnectionBase.h"
#include "communication/serverConnectionBase.h"
#include "http/httpClient.h"
#include "recording/recorder.h"
#include "recording/recordingBlockData.h"
#include "recording/recordingInfo.h"
#include "rtp/rtpBuffer.h"
#include "rtp/senderReportStore.h"
#include "rtsp/rtspClient.h"
#include "rtsp/sdp.h"
#include "tcp/tcpClient.h"
#include "utils/logger.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/timer.h"
#include "websocket/wsClient.h"
#include "websocket/wsNotificationManager.h"

#include <chrono>
#include <vector>

namespace {

// A transport of the same kind and target, not connected.
std::shared_ptr<ClientConnectionBase> copyTransport(const std::shared_ptr<ClientConnectionBase>& transport) {
    if (auto tcp = std::dynamic_pointer_cast<TcpClient>(transport))
        return std::make_shared<TcpClient>(*tcp);
    if (auto http = std::dynamic_pointer_cast<HttpClient>(transport))
        return std::make_shared<HttpClient>(*http);
    if (auto ws = std::dynamic_pointer_cast<WsClient>(transport))
        return std::make_shared<WsClient>(*ws);
    // Null tells the copy constructor that there is no transport to go on with, which leaves the
    // new stream without a source.
    return nullptr;
}

// The steady clock does not jump when the system time is changed, but its start is arbitrary: only
// differences between two readings mean something.
int64_t steadyClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isClientConnection(const Id& sender) {
    return sender.type == CommunicatorTypeRtspServerConnection || sender.type == CommunicatorTypeRtpServerConnection;
}

// The text is escaped before the quotes go around it, so a quote inside a stream name does not end
// the JSON string early.
std::string quoted(const std::string& text) {
    return "\"" + jsonEscape(text) + "\"";
}

} // namespace

ConnectionLive::ConnectionLive(const std::string& name, bool keepAlive, bool listed, const std::string& rtspUrl,
                               const std::string& protocol, const std::string& proxyAddress, int proxyPort,
                               const std::string& tag)
    : Connection(ConnectionTypeLive, name, tag), senderReports(std::make_shared<SenderReportStore>()),
      keepAlive(keepAlive), listed(listed), rtspUrl(rtspUrl), protocol(protocol), proxyAddress(proxyAddress),
      proxyPort(proxyPort), tag(tag), askedUs(steadyClockUs()) {}

// Carries over the settings, the pipeline and the recorders, but not the clients: the base class
// starts with an empty client map and a new session description. No listeners are added here,
// because shared_from_this cannot be used in a constructor; the caller has to call
// listenToPipeline once a shared_ptr holds the object.
ConnectionLive::ConnectionLive(const ConnectionLive& previous)
    : Connection(ConnectionTypeLive, previous.name, previous.tag), std::enable_shared_from_this<ConnectionLive>(),
      senderReports(std::make_shared<SenderReportStore>()), keepAlive(previous.keepAlive), listed(previous.listed),
      rtspUrl(previous.rtspUrl), protocol(previous.protocol), proxyAddress(previous.proxyAddress),
      proxyPort(previous.proxyPort), tag(previous.tag), askedUs(steadyClockUs()),
      reconnectDelay(previous.reconnectDelay) {
    transport = copyTransport(previous.transport);
    // Returning here leaves source null, which replaceByCopy reads as "cannot reconnect".
    if (!transport) {
        LOG_ERROR("ConnectionLive - invalid implementation of copy constructor!!!");
        return;
    }
    // Only an RTSP client can be copied. With another kind of source the copy has a transport but
    // no source, and counts as failed just the same.
    if (auto client = std::dynamic_pointer_cast<RtspClient>(previous.source))
        source = std::make_shared<RtspClient>(*client, sessionInfo);
    rtpBuffer = std::make_shared<RtpBuffer>();
    linkPipeline();
    if (!source)
        return;
    // The recordings go on where the previous recorders stop.
    for (const auto& [recordingName, recorder] : previous.recorders) {
        if (!recorder)
            continue;
        auto next = std::make_shared<Recorder>(*recorder, sessionInfo);
        // The new recorder is linked to the new source at once but gets its listener later, in
        // listenToPipeline.
        source->addLink(next, nullptr, true, true);
        recorders[recordingName] = next;
    }
}

ConnectionLive::~ConnectionLive() = default;

// A part may be null, such as the buffer of a pushed stream; the links and listeners that need it
// are then left out. Needs the stream held by a shared_ptr, because listenToPipeline takes one.
void ConnectionLive::setPipeline(std::shared_ptr<ClientConnectionBase> newTransport,
                                 std::shared_ptr<CommunicatorBase> newSource, std::shared_ptr<RtpBuffer> newBuffer) {
    transport = std::move(newTransport);
    source = std::move(newSource);
    rtpBuffer = std::move(newBuffer);
    linkPipeline();
    listenToPipeline();
}

std::shared_ptr<const InterleavedMessageContainer> ConnectionLive::getSenderReport(int channelIndex) const {
    return senderReports->get(channelIndex);
}

uint64_t ConnectionLive::getFirstPacketTime(int channelIndex) const {
    return senderReports->getFirstPacketTime(channelIndex);
}

// Returns 0 when the stream has no buffer, so 0 does not prove that the source is silent.
int64_t ConnectionLive::getLastArrivalUs() const {
    return rtpBuffer ? rtpBuffer->getLastArrivalUs() : 0;
}

int64_t ConnectionLive::getLastVideoArrivalUs() const {
    return rtpBuffer ? rtpBuffer->getLastVideoArrivalUs() : 0;
}

// Links transport and source both ways, so that received data reaches the source and what it sends
// by default goes back out through the transport. The buffer and the sender report store hang on
// the source side by side. The copy constructor calls this too, so it must not use
// shared_from_this.
void ConnectionLive::linkPipeline() {
    if (transport && source) {
        transport->addLink(source, nullptr, true, true);
        source->setDefaultLink(transport, nullptr, true, true);
    }
    if (source && rtpBuffer)
        source->addLink(rtpBuffer, nullptr, true, true);
    if (source)
        source->addLink(senderReports, nullptr, false, true);
}

void ConnectionLive::listenToPipeline() {
    auto self = shared_from_this();
    if (transport)
        transport->addListener(self);
    if (source)
        source->addListener(self);
    if (rtpBuffer)
        rtpBuffer->addListener(self);
    // The recorders are not checked for null: addRecorder and the copy constructor store none that
    // is.
    for (const auto& [recordingName, recorder] : recorders)
        recorder->addListener(self);
}

// Refuses a null recorder and a name already in use, leaving the existing recorder untouched.
// Without a source the recorder is stored but not linked.
bool ConnectionLive::addRecorder(const std::string& recordingName, const std::shared_ptr<Recorder>& recorder) {
    if (!recorder || recorders.count(recordingName))
        return false;
    recorder->addListener(shared_from_this());
    if (source)
        source->addLink(recorder, nullptr, true, true);
    recorders[recordingName] = recorder;
    return true;
}

std::shared_ptr<Recorder> ConnectionLive::findRecorder(const std::string& recordingName) const {
    auto it = recorders.find(recordingName);
    return it == recorders.end() ? nullptr : it->second;
}

bool ConnectionLive::removeRecorder(const std::string& recordingName) {
    auto it = recorders.find(recordingName);
    if (it == recorders.end())
        return false;
    // Out of the map before it goes: its last report arrives while it is
    // destroyed, and the map must not change under that call.
    std::shared_ptr<Recorder> recorder = std::move(it->second);
    recorders.erase(it);
    // The last report comes back through onEvent, so the stream has to outlive the reset below.
    auto self = shared_from_this();
    recorder.reset();
    return true;
}

// Empties the member map before the recorders are destroyed, for the same reason as in
// removeRecorder: their final reports re-enter onEvent during released.clear().
void ConnectionLive::releaseRecorders() {
    auto released = std::move(recorders);
    // A moved-from map is valid but its content is unspecified, so it is cleared explicitly.
    recorders.clear();
    released.clear();
}

std::string ConnectionLive::getDescription() {
    std::string text = "rtspUrl: " + urlWithoutUserInfo(rtspUrl) + ", protocol: " + protocol;
    if (!proxyAddress.empty())
        text += ", proxyAddress: " + proxyAddress + ", proxyPort: " + std::to_string(static_cast<unsigned>(proxyPort));
    return text;
}

// The stream list is already JSON and goes in unquoted; before a description is known it is an
// empty array.
std::string ConnectionLive::buildInStreamStartData() {
    std::string streamList = "[]";
    if (sessionInfo && sessionInfo->GetSdp())
        streamList = sessionInfo->GetSdp()->GetStreamListJson();
    return "{\"stream_name\":" + quoted(name) + ", \"stream_list\":" + streamList + "}";
}

void ConnectionLive::notify(const std::string& kind, const std::string& data) {
    ServerContext::instance().notify(kind, data);
}

void ConnectionLive::notifyOutStream(const char* kind, const ServerConnectionBase& client, const Alias& alias) {
    notify(kind, "{\"stream_name\":" + quoted(name) + ",\"alias_name\":" + quoted(alias.name) +
                     ",\"ip\":" + quoted(client.getName()) + "}");
}

std::shared_ptr<ServerConnectionBase>
ConnectionLive::asServerConnection(const std::shared_ptr<CommunicatorBase>& client) {
    return std::dynamic_pointer_cast<ServerConnectionBase>(client);
}

void ConnectionLive::onEvent(const Id& sender, const unsigned& type, const std::string& message,
                             const std::shared_ptr<EventMetadata>& metadata) {
    // Closing may drop the registry's reference while the event is delivered.
    auto self = shared_from_this();
    // Comes first because it stores a newly attached client in the map that the code below reads.
    Connection::onEvent(sender, type, message, metadata);
    // Recorders released by close() still report their last files.
    if (type == RecordingBlockStart || type == RecordingBlockCreated || type == RecordingBlockNewFrame) {
        onRecordingEvent(type, metadata);
        return;
    }
    // A closed stream waits only for its last reference to go.
    if (closed)
        return;

    switch (type) {
    case StreamReady: {
        log(static_cast<int>(LogLevel::Debug), "stream ready", nullptr);
        ready = true;
        notify("InStreamStart", buildInStreamStartData());
        // Iterates over a copy, whose references also keep the clients alive, so a client removed
        // during onStreamReady does not invalidate the loop.
        const auto snapshot = clients;
        for (const auto& [id, communicator] : snapshot) {
            auto client = asServerConnection(communicator);
            if (!client)
                continue;
            // A client that began playing before the stream was ready was not announced then; its
            // OutStreamStart is made up for here.
            if (client->isStarted()) {
                if (auto alias = client->getAlias())
                    notifyOutStream("OutStreamStart", *client, *alias);
            }
            client->onStreamReady();
        }
        break;
    }
    case Warning:
    case Error:
        // From a client (also from the pushing client of a pushed stream,
        // which ends it with Stopped) only the client itself is concerned.
        if (isClientConnection(sender))
            removeClient(sender);
        // A file that could not be written or failed its checks is dropped
        // by the recorder, which goes on with the next one: logged above,
        // it must not take the stream from its players and other recorders.
        else if (sender.type == CommunicatorTypeRecorder)
            break;
        else if (keepAlive)
            reconnect();
        else
            close();
        break;
    // Who stopped decides the outcome. A registered client that is not the source just leaves. A
    // stop from the HTTP API closes the stream even with keepAlive set, while one from a pulled
    // source reconnects if keepAlive is set and closes otherwise. A pushing client is itself the
    // source, so its stop does not count as a player leaving.
    case Stopped:
        log(static_cast<int>(LogLevel::Debug), message, nullptr);
        if (isClientConnection(sender) && clients.count(sender) && (!source || sender != source->getId()))
            removeClient(sender);
        else if (keepAlive && sender.type != CommunicatorTypeHttpApi)
            reconnect();
        else
            close();
        break;
    case ClientPlaying:
        onClientPlaying(sender);
        break;
    case Closed:
        log(static_cast<int>(LogLevel::Debug), message, nullptr);
        removeClient(sender);
        break;
    case KeyFrameRequest:
        // With another kind of source the cast gives null and the request has no effect.
        if (auto client = std::dynamic_pointer_cast<RtspClient>(source))
            client->renewStream();
        break;
    default:
        break;
    }
}

void ConnectionLive::onRecordingEvent(unsigned type, const std::shared_ptr<EventMetadata>& metadata) {
    auto report = std::dynamic_pointer_cast<MetadataRecordingBlock>(metadata);
    if (!report)
        return;
    const char* kind = "RecordingBlockStart";
    // The stopped flag outranks the event type: a RecordingBlockNewFrame report with
    // recordingStopped set is announced as RecordingBlockCreated, since its blocks are final.
    if (report->recordingStopped || type == RecordingBlockCreated)
        kind = "RecordingBlockCreated";
    else if (type == RecordingBlockNewFrame)
        kind = "RecordingBlockNewFrame";
    for (const auto& block : report->blocks) {
        if (block)
            notify(kind, recordingInfoJson(name, report->recordingName, *block));
    }
    // Sent after the blocks, so a receiver learns of the last files before it hears that the
    // recording ended.
    if (report->recordingStopped)
        sendRecordingStop(std::make_shared<RecordingStopNotification>(name, report->recordingName));
}

void ConnectionLive::sendRecordingStop(const std::shared_ptr<UserData>& userData) {
    auto stop = std::dynamic_pointer_cast<RecordingStopNotification>(userData);
    if (!stop)
        return;
    notify("RecordingStop", "{\"stream_name\":" + quoted(stop->streamName) +
                                ", \"recording_name\":" + quoted(stop->recordingName) + "}");
}

// Links a client to the stream's data once it plays. It does nothing for a client that is not
// registered, is not a server connection or has no alias.
void ConnectionLive::onClientPlaying(const Id& sender) {
    auto it = clients.find(sender);
    if (it == clients.end())
        return;
    auto client = asServerConnection(it->second);
    if (!client)
        return;
    // Players reach a stream only through an alias.
    auto alias = client->getAlias();
    if (!alias)
        return;
    // A pushed stream has no buffer: its clients take the source directly.
    if (alias->buffer && rtpBuffer)
        rtpBuffer->addLink(client, std::make_shared<UserDataAliasWeak>(alias), true, true);
    else if (source)
        source->addLink(client, nullptr, true, true);
    // Set even while the stream is not ready; the StreamReady branch relies on it to announce this
    // client later.
    client->setStarted(true);
    if (ready)
        notifyOutStream("OutStreamStart", *client, *alias);
}

void ConnectionLive::removeClient(const Id& id) {
    auto it = clients.find(id);
    if (it == clients.end())
        return;
    auto client = asServerConnection(it->second);
    auto alias = client ? client->getAlias() : nullptr;
    // Losing the client whose alias owns the stream ends the whole stream. The client stays in the
    // map here, so close() still finds it and sends its OutStreamStop.
    if (alias && alias->ownsStream) {
        close();
        return;
    }
    if (client && alias && client->isStarted())
        notifyOutStream("OutStreamStop", *client, *alias);
    // Its links end when the client object goes.
    clients.erase(it);
}

// Works on a copy of the map because removeClient erases from the real one. The id passed on
// belongs to the copy too, so it stays valid after the erase.
void ConnectionLive::stopAlias(const std::string& aliasName) {
    const auto snapshot = clients;
    for (const auto& [id, communicator] : snapshot) {
        auto client = asServerConnection(communicator);
        if (!client)
            continue;
        auto alias = client->getAlias();
        if (alias && alias->name == aliasName)
            removeClient(id);
    }
}

void ConnectionLive::close() {
    if (closed)
        return;
    // Set before anything is sent or released, so events raised during the shutdown cannot start a
    // second close or a reconnection.
    closed = true;
    // Erasing the registry entry at the end may drop the last outside reference.
    auto self = shared_from_this();
    // Cancels a pending reconnection, which would otherwise bring back a stream that was closed on
    // purpose.
    reconnectTimer.reset();

    const auto snapshot = clients;
    for (const auto& [id, communicator] : snapshot) {
        auto client = asServerConnection(communicator);
        if (!client || !client->isStarted())
            continue;
        if (auto alias = client->getAlias())
            notifyOutStream("OutStreamStop", *client, *alias);
    }
    // InStreamStop pairs with InStreamStart, so a stream that never became ready sends neither.
    if (ready)
        notify("InStreamStop", "{\"stream_name\":" + quoted(name) + "}");
    // Each reports its open files and "RecordingStop" (none after a
    // reconnection: those recorders have closed their files already).
    releaseRecorders();

    // Only this stream's own entry: the name may already belong to another.
    auto& registry = ServerContext::instance().liveConnections;
    auto it = registry.find(name);
    if (it != registry.end() && it->second.get() == this)
        registry.erase(it);
}

// Schedules the replacement and leaves this stream registered until the timer fires. A pending
// timer absorbs further failures: if transport and source both report the same break, one
// reconnection follows.
void ConnectionLive::reconnect() {
    if (closed || reconnectTimer)
        return;
    // The timer data holds a weak reference, so a waiting reconnection does not keep a released
    // stream alive.
    reconnectTimer = std::make_unique<Timer>(reconnectDelay, &ConnectionLive::onReconnectTimer,
                                             std::make_shared<UserDataConnectionWeak>(weak_from_this()));
}

void ConnectionLive::onReconnectTimer(const std::shared_ptr<UserData>& userData) {
    auto data = std::dynamic_pointer_cast<UserDataConnectionWeak>(userData);
    if (!data)
        return;
    // Null when the stream went away before the timer fired; nothing is left to reconnect then.
    auto connection = std::dynamic_pointer_cast<ConnectionLive>(data->connection.lock());
    if (connection)
        connection->replaceByCopy();
}

// The order of steps matters: copy, close the recorders' files, close this stream, register the
// copy, start it. If the new attempt fails too, the copy goes through its own onEvent and
// schedules the next one with the same delay.
void ConnectionLive::replaceByCopy() {
    auto self = shared_from_this();
    // Releases the timer whose callback this is; it touches nothing after.
    reconnectTimer.reset();
    // Must come before close(), which releases the recorders that the copy constructor reads.
    auto next = std::make_shared<ConnectionLive>(*this);
    // Their files end here and the continuation recorders go on; a copy
    // without a pipeline ends the recordings instead ("RecordingStop").
    if (next->source) {
        // Has to happen before close() as well, because releasing recorders with open files would
        // report the recordings as stopped.
        for (const auto& [recordingName, recorder] : recorders)
            recorder->CloseFiles(false);
    }
    // Also frees the name in the registry; with the old entry still there, the emplace below would
    // fail and the copy would be dropped.
    close();
    if (!next->source)
        return;
    // Registered before it starts, so that a failure at once finds it there.
    if (!ServerContext::instance().liveConnections.emplace(name, next).second)
        return;
    // The copy is now held by a shared_ptr, which adding it as a listener requires. Listening
    // before play() makes sure an early failure is not missed.
    next->listenToPipeline();
    LOG_INFO("ConnectionLive - reconnect, streamName: " + name + ", " + next->getDescription());
    if (auto client = std::dynamic_pointer_cast<RtspClient>(next->source))
        client->play();
}
