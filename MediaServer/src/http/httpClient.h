#pragma once

#include "communication/clientConnectionBase.h"
#include "utils/httpAuthorization.h"

#include <memory>
#include <string>

#include <event2/bufferevent.h>
#include <event2/util.h>

// Client side of RTSP tunnelled in HTTP: a GET connection on which the
// server sends everything, and a POST connection that carries the RTSP
// requests base64-encoded, paired by the "x-sessioncookie" value.
class HttpClient : public ClientConnectionBase, public std::enable_shared_from_this<HttpClient> {
public:
    struct Channel {
        bufferevent* event = nullptr;
        std::string received;
        std::string pending;
        bool authRetried = false;
    };

    // The GET reply head as far as it has arrived.
    struct ReplyHead {
        enum State { Incomplete, Complete, TooLong };
        State state = Incomplete;
        size_t length = 0; // with the closing empty line
        unsigned status = 500;
        std::string head;      // up to and including the empty line
        std::string challenge; // the WWW-Authenticate value, as sent
    };

    HttpClient(const std::string& host, unsigned port, const std::string& path, const std::string& user,
               const std::string& password, const std::string& hostHeader);
    // Same target and credentials with a new cookie: the replacement after a failure.
    HttpClient(const HttpClient& other);
    ~HttpClient() override;

    HttpClient& operator=(const HttpClient&) = delete;

    // A reply head that has not ended within this many bytes is refused.
    static constexpr size_t maxReplyHeadSize = 64 * 1024;

    static ReplyHead parseReplyHead(const std::string& received);

    std::string buildGetRequest();
    std::string buildPostRequest();

    const std::string& getSessionCookie() const { return sessionCookie; }
    bool isConnected() const { return connected != 0; }
    bool isStopped() const { return stopped; }

protected:
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>& userData) override;

private:
    bufferevent* connect(const std::string& host, unsigned port, bool post);
    // The request line and headers both tunnel requests share, with the
    // method's own content line and closing lines.
    std::string buildRequest(const std::string& method, const std::string& typeLine, const std::string& lastLines);
    void openPostChannel();
    void closeChannel(Channel& channel);
    void closeChannels();
    void write(Channel& channel, const std::string& bytes);
    void stop(const std::string& reason, int code, int line);
    void raiseWarning(const std::string& message, int line);
    // Says why no connect could start (also for a name looked up later).
    void raiseConnectFailure(bool noAddress);
    // POST could not connect: the tunnel fails as a whole, said as a
    // connect that could not start.
    void failTunnel(bool noAddress);
    void processGetReply();

    static void onGetChannelRead(bufferevent* event, void* arg);
    static void onPostChannelRead(bufferevent* event, void* arg);
    static void onChannelEvent(bufferevent* event, short what, void* arg);

    std::string path;
    HttpAuthorization authorization;
    std::string hostHeader;
    int32_t connected = 0;
    std::string sessionCookie;
    Channel getChannel;
    Channel postChannel;
    bool stopped = false;
};
