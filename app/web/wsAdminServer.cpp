/*
 * Accepts the media server's notifications over a WebSocket and passes them on to the output and
 * to web clients. Fragments are collected per connection under the server's mutex; a complete
 * message then goes, unlocked, to `onNotification`, which picks a handler by type. Handlers read
 * the data through `NotificationReader`, call the output with server-side names and send rewritten
 * events through `sendEvent`. Clip descriptions take a separate path: they are handed to a writer
 * together with the announcement that belongs to them.
 */
#include "web/wsAdminServer.h"

#include "output/clipFolders.h"
#include "output/output.h"
#include "runtime/logger.h"
#include "runtime/utilsFile.h"
#include "runtime/utilsString.h"
#include "web/clipUploads.h"
#include "web/lwsLoopback.h"
#include "web/wsServer.h"

#include <libwebsockets.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Longest Authorization header looked at.
constexpr int kMaxAuthorizationHeader = 512;

} // namespace

// libwebsockets takes plain function pointers, so these are static and find their server through
// the context's user pointer. The cast in `serverOf` checks nothing: that pointer must be a
// `WsAdminServer` or null.
struct WsAdminServerCallbacks {
    static WsAdminServer* serverOf(lws* wsi) {
        return static_cast<WsAdminServer*>(lws_context_user(lws_get_context(wsi)));
    }

    // An exception must not unwind through the C frames of libwebsockets, so the whole handler
    // runs inside `guardCallback`.
    static int notifications(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
        return guardCallback("WsAdminServer", [&] { return handleNotifications(wsi, reason, user, in, len); });
    }

    static int handleNotifications(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
        WsAdminServer* server = serverOf(wsi);
        if (!server)
            return 0;
        // A complete message is dispatched after the lock is let go: the
        // handlers call into the output, which must not be waited for with
        // this server's state held.
        std::string complete;
        {
            std::lock_guard lock(server->mutex);
            switch (reason) {
            case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
                // A non-zero return at this stage refuses the handshake. The connection is never
                // established, so it gets no entry in `connections`.
                if (!server->isAuthorized(wsi)) {
                    Logger::log("WsAdminServer - connection refused: not authorized", Logger::Warning);
                    return -1;
                }
                return 0;
            case LWS_CALLBACK_ESTABLISHED: {
                Logger::log("WsAdminServer - new connection established", Logger::Debug);
                auto connection = std::make_shared<WsAdminServer::ConnectionData>();
                connection->wsi = wsi;
                server->connections[wsi] = connection;
                return 0;
            }
            case LWS_CALLBACK_CLOSED:
                Logger::log("WsAdminServer - connection closed", Logger::Debug);
                server->connections.erase(wsi);
                return 0;
            case LWS_CALLBACK_RECEIVE: {
                auto found = server->connections.find(wsi);
                if (found == server->connections.end())
                    return 0;
                auto connection = found->second;
                if (!connection->discarding) {
                    // The limit applies to the whole message, not to a fragment: with 1048000
                    // bytes collected, 1000 more exceed 1048576 and the message is dropped.
                    // Exactly the limit still passes, as it does in `NotificationReader::read`.
                    if (connection->receiveBuffer.size() + len > NotificationReader::kMaxMessage) {
                        Logger::log("WsAdminServer - notification too long, dropped", Logger::Warning);
                        connection->receiveBuffer.clear();
                        connection->receiveBuffer.shrink_to_fit();
                        // Stays set until the final fragment. Without it, the rest of the dropped
                        // message would be collected as the start of a new one.
                        connection->discarding = true;
                    } else {
                        connection->receiveBuffer.append(static_cast<const char*>(in), len);
                    }
                }
                // One message may arrive over several callbacks; until its last piece is in, there
                // is nothing to dispatch.
                if (!lws_is_final_fragment(wsi))
                    return 0;
                // The swap takes the text out without copying it. The buffer and the flag are then
                // reset in either case, ready for the next message.
                if (!connection->discarding)
                    complete.swap(connection->receiveBuffer);
                connection->receiveBuffer.clear();
                connection->discarding = false;
                break;
            }
            default:
                return 0;
            }
        }
        // Also the way out for a message that was dropped as too long.
        if (complete.empty())
            return 0;
        // A handler that fails loses its own notification only: failing the
        // callback would close the media server's connection and drop what
        // it still has in flight.
        try {
            server->onNotification(complete);
        } catch (const std::exception& error) {
            Logger::log(std::string("WsAdminServer - notification not handled: ") + error.what(), Logger::Error);
        } catch (...) {
            Logger::log("WsAdminServer - notification not handled", Logger::Error);
        }
        return 0;
    }
};

namespace {

// libwebsockets gives plain HTTP requests to the first entry, and the entry with a null name ends
// the list. The per-session size is 0 because connection state lives in `connections`.
const lws_protocols kAdminProtocols[] = {
    {"http-only", refuseHttp, 0, 0, 0, nullptr, 0},
    {"notifications", WsAdminServerCallbacks::notifications, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

WsAdminServer::WsAdminServer(std::shared_ptr<WsServer> events, std::shared_ptr<Output> output, const std::string& user,
                             const std::string& password)
    : events(std::move(events)), output(std::move(output)), authorization(expectedAuthorization(user, password)),
      service("WsAdminServer", kAdminProtocols, this, kWsHandshakeTimeoutSeconds) {}

// The order matters: callbacks of the service queue descriptions, so it stops first. The writer
// must stop before the members go, because queued announcements hold a bare `this`.
WsAdminServer::~WsAdminServer() {
    service.stop();
    descriptions.stop();
}

bool WsAdminServer::start(int port) {
    return service.start(port);
}

// The complete header value a client must send, built once at construction. User "a" with password
// "b" gives "Basic YTpi".
std::string WsAdminServer::expectedAuthorization(const std::string& user, const std::string& password) {
    return "Basic " + Utils::base64Encode(user + ":" + password);
}

bool WsAdminServer::isAuthorized(lws* wsi) const {
    const int length = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_AUTHORIZATION);
    // Zero means the header is absent. The longest value looked at is 511 bytes, which bounds the
    // allocation below.
    if (length <= 0 || length >= kMaxAuthorizationHeader)
        return false;
    // The extra byte is for the terminating NUL that `lws_hdr_copy` writes.
    std::vector<char> value(static_cast<size_t>(length) + 1);
    if (lws_hdr_copy(wsi, value.data(), length + 1, WSI_TOKEN_HTTP_AUTHORIZATION) != length)
        return false;
    // The lengths must match first, as `CRYPTO_memcmp` reads the same number of bytes from both
    // sides. Its running time does not depend on where the contents differ.
    return static_cast<size_t>(length) == authorization.size() &&
           CRYPTO_memcmp(value.data(), authorization.data(), authorization.size()) == 0;
}

// Text that `read` refuses and types not listed here are ignored. `message` owns the parsed data,
// so the references given to handlers end with this call.
void WsAdminServer::onNotification(const std::string& text) {
    Logger::log(text, Logger::Debug);
    NotificationMessage message;
    if (!NotificationReader::read(text, message))
        return;
    const std::string& type = message.type;
    rapidjson::Value& data = message.data();
    if (type == "ServerStarted")
        sendEvent("MediaServerStarted", R"({"type":"MediaServerStarted"})");
    else if (type == "InStreamStart")
        onInStreamStart(data);
    else if (type == "InStreamStop")
        onInStreamStop(data);
    else if (type == "RecordingBlockCreated")
        onRecordingBlockCreated(data);
    else if (type == "PlaylistSwitch")
        onPlaylistSwitch(type, data);
    else if (type == "PlaylistQueueChange")
        onPlaylistQueueChange(type, data);
    else if (type == "StreamSwitchVideo" || type == "StreamSwitchAudio" || type == "StreamSwitchVideoError" ||
             type == "StreamSwitchAudioError")
        onStreamSwitch(type, message);
}

// Without an event server the event is dropped. Besides the handlers, the announcement given to
// the description writer calls this too.
void WsAdminServer::sendEvent(const std::string& type, const std::string& event) {
    if (events)
        events->sendMessage({type, ""}, event);
}

void WsAdminServer::onInStreamStart(const rapidjson::Value& data) {
    const auto format = NotificationReader::readInStreamStart(data);
    if (!format) {
        Logger::log("HttpServer - incompatible format of InStreamStart notification", Logger::Error);
        return;
    }
    // Rejected entries are only logged; the output still gets what was usable. A list with audio
    // alone reports width and height 0 and an empty profile.
    for (int i = 0; i < format->rejected; ++i)
        Logger::log("HttpServer - incompatible format of InStreamStart notification", Logger::Error);
    if (output)
        output->onInStreamStart(format->streamName, format->width, format->height, format->profile, format->sampleRate,
                                format->channelCount);
}

void WsAdminServer::onInStreamStop(const rapidjson::Value& data) {
    const auto name = NotificationReader::readInStreamStop(data);
    if (!name) {
        Logger::log("HttpServer - incompatible format of InStreamStop notification", Logger::Error);
        return;
    }
    if (output)
        output->onInStreamStop(*name);
}

void WsAdminServer::onRecordingBlockCreated(const rapidjson::Value& data) {
    const auto clip = NotificationReader::readClipRecording(data);
    if (!clip)
        return;
    const std::string folder = clip->onSdCard ? ClipFolders::sdCard() : ClipFolders::flash();
    // Only an upload in progress gets its description: a failed one has
    // removed its files and must not find one written after. The card's
    // flush is the writer's: the notifications behind this one go on.
    if (!ClipUploads::wanted(clip->onSdCard, clip->clipName))
        return;
    std::function<void()> announce;
    // For a transition part the function stays empty, and the writer receives it that way. The
    // event text is built now and captured by value, since `clip` is gone once this method
    // returns.
    if (clip->announce)
        announce = [this, event = R"({"type":"ClipUpload","clip_name":")" + Utils::jsonEscape(clip->clipName) + "\"}"] {
            sendEvent("ClipUpload", event);
        };
    // Folder and name are joined without a separator, so the folder text has to bring its own
    // trailing "/".
    descriptions.write(
        {clip->onSdCard, clip->clipName, folder + clip->clipName + ".json", clip->description, std::move(announce)});
}

void WsAdminServer::onPlaylistSwitch(const std::string& type, const rapidjson::Value& data) {
    // The two steps are independent: data without "switcher_name" skips the output but still
    // reaches web clients, whose event needs only "playlist_name".
    if (auto report = NotificationReader::readPlaylistSwitch(data); report && output)
        output->onPlaylistSwitch(report->switcherName, report->serverNames.front());
    if (auto event = NotificationReader::playlistSwitchEvent(type, data))
        sendEvent(type, *event);
}

void WsAdminServer::onPlaylistQueueChange(const std::string& type, const rapidjson::Value& data) {
    // The name list may be empty, so an emptied queue is reported to the output as well.
    if (auto report = NotificationReader::readPlaylistQueue(data); report && output)
        output->onPlaylistQueueChange(report->switcherName, report->serverNames);
    if (auto event = NotificationReader::playlistQueueChangeEvent(type, data))
        sendEvent(type, *event);
}

void WsAdminServer::onStreamSwitch(const std::string& type, NotificationMessage& message) {
    rapidjson::Value& data = message.data();
    // The position has to be read before the event is built, because that step overwrites
    // "playlist_name" in this same data. The other three types change nothing in the output and
    // only produce an event.
    if (type == "StreamSwitchVideo" && output) {
        if (auto position = NotificationReader::readPlaylistPosition(data))
            output->onStreamSwitch(position->serverName, position->index);
    }
    if (auto event = NotificationReader::streamSwitchEvent(type, data, message.document.GetAllocator()))
        sendEvent(type, *event);
}
