#pragma once

#include "communication/stackedServerConnection.h"
#include "http/base64StreamDecoder.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <event2/util.h>

class HttpServerConnection;

// One RTSP-over-HTTP tunnel: the RTSP server connection made for its GET
// connection, and which connection made the entry (only that one erases it).
struct TunnelSession {
    std::weak_ptr<ServerConnectionBase> rtspConnection;
    std::weak_ptr<HttpServerConnection> getConnection;
    uint64_t owner = 0; // Id number of the GET connection
};

// Lower-cased "x-sessioncookie" value to its tunnel. Loop thread only.
extern std::map<std::string, TunnelSession> tunnelSessions;

// The server side of the RTSP-over-HTTP tunnel. The GET connection carries
// everything the server sends; the POST connection carries the client's RTSP
// requests in base64. Both are paired by their session cookie and attached to
// one RTSP server connection.
class HttpServerConnection : public StackedServerConnection<HttpServerConnection> {
public:
    enum class State : int32_t { AwaitingRequest = 0, PostChannel = 1, GetChannel = 2 };

    // A GET whose POST has not arrived after this much time is closed (tests
    // shorten it).
    static timeval pairingTimeout;
    // Longest request head accepted while waiting for its end.
    static constexpr size_t maxRequestHead = 1024 * 1024;
    // The Accept and Content-Type of a tunnel's GET and POST.
    static constexpr std::string_view tunnelContentType = "application/x-rtsp-tunnelled";

    explicit HttpServerConnection(const std::string& name);
    ~HttpServerConnection() override;

    State getState() const { return state; }
    const std::string& getSessionCookie() const { return sessionCookie; }

protected:
    void onMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;
    void onInterleavedMessage(const InterleavedMessageContainer& message,
                              const std::shared_ptr<UserData>& userData) override;

private:
    void handleRequest();
    void startGetChannel(const std::string& head);
    void startPostChannel(const std::string& body);
    void decodeBody(const char* data, size_t length);
    void onPaired();

    State state = State::AwaitingRequest;
    std::string sessionCookie;
    std::string request; // the first request until its head is complete
    Base64StreamDecoder decoder;
    bool ownsSession = false;
};
