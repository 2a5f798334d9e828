#pragma once

#include "web/clipDescriptionWriter.h"
#include "web/lwsService.h"
#include "web/notificationMessage.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct lws;
class Output;
class WsServer;

// The WebSocket server (sub-protocol "notifications", loopback only) on
// which the media server reports what happens inside it. Each message is
// read and dispatched: the output learns of stream formats, stops and
// playlist switches; uploaded clips get their description file (written on
// a thread of its own, then announced); the web
// interface gets the events rewritten into its own vocabulary.
//
// Only the media server may connect: it sends the credentials that the
// application put into its "notification_url" as Basic authorization with
// the handshake; any other peer is refused there.
class WsAdminServer {
public:
    struct ConnectionData {
        lws* wsi = nullptr;
        std::string receiveBuffer;
        // The current message outgrew the limit: its remaining fragments
        // are dropped.
        bool discarding = false;
    };

    // `events` and `output` may be null (nothing is forwarded there).
    WsAdminServer(std::shared_ptr<WsServer> events, std::shared_ptr<Output> output, const std::string& user,
                  const std::string& password);
    ~WsAdminServer();
    WsAdminServer(const WsAdminServer&) = delete;
    WsAdminServer& operator=(const WsAdminServer&) = delete;

    // Listens on 127.0.0.1:port; true once the listening socket exists.
    bool start(int port);

    // Reads and dispatches one complete message (the service thread calls it
    // for each message received).
    void onNotification(const std::string& text);

    // The value of the Authorization header the media server must send.
    static std::string expectedAuthorization(const std::string& user, const std::string& password);

private:
    void onInStreamStart(const rapidjson::Value& data);
    void onInStreamStop(const rapidjson::Value& data);
    void onRecordingBlockCreated(const rapidjson::Value& data);
    void onPlaylistSwitch(const std::string& type, const rapidjson::Value& data);
    void onPlaylistQueueChange(const std::string& type, const rapidjson::Value& data);
    void onStreamSwitch(const std::string& type, NotificationMessage& message);
    void sendEvent(const std::string& type, const std::string& event);
    bool isAuthorized(lws* wsi) const;

    friend struct WsAdminServerCallbacks;

    const std::shared_ptr<WsServer> events;
    const std::shared_ptr<Output> output;
    const std::string authorization;

    // Guards the connections; never held while a notification is
    // dispatched to the output.
    std::recursive_mutex mutex;
    std::map<lws*, std::shared_ptr<ConnectionData>> connections;

    // Uploaded clips' descriptions, written off the service thread; stopped
    // after the service, before what it reaches.
    ClipDescriptionWriter descriptions;

    // Last: stopped first, in the destructor, before what its callbacks reach.
    LwsService service;
};
