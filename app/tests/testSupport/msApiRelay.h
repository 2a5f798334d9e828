#pragma once

#include "testSupport/connectionThreads.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// A relay in front of the media server's control API on loopback: each
// connection goes on to the server byte for byte, one thread per direction.
// The test may hold the answer to a chosen request: the server has taken
// the request, its caller has not heard back, until the test lets it go. It
// notes the route of every answer in the order the server gave them.
class MsApiRelay : public ConnectionThreads {
public:
    // Listens on a free port of the system's choice.
    explicit MsApiRelay(int serverPort);
    ~MsApiRelay() override;

    int port() const { return boundPort; }

    // The answer to the `nth` request of `route` ("/api/...") answered from
    // now on whose request holds `containing` is held (one hold at a time).
    void holdAnswer(const std::string& route, std::size_t nth = 1, const std::string& containing = "");
    // The `nth` such request from now on is held before the server sees it.
    void holdRequest(const std::string& route, std::size_t nth = 1, const std::string& containing = "");
    // Every answer to `route` from now on is held, each on its own
    // connection, until release.
    void holdEveryAnswer(const std::string& route);
    // How many answers holdEveryAnswer holds now.
    std::size_t heldAnswers() const;
    // The server's answers to `route` are replaced by `answer` (a whole
    // HTTP response) until this is called again; an empty one ends it.
    void answerWith(const std::string& route, const std::string& answer);
    // Until an answer or request is held.
    bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Lets what is held go on, and ends holdEveryAnswer.
    void release();
    // The routes of the answers the server gave, in order.
    std::vector<std::string> answered() const;
    // From now on a connection to the relay's port is refused (the port stays
    // held: nothing else can take it), until acceptConnections. False when
    // it cannot.
    bool refuseConnections();
    bool acceptConnections();

private:
    // A socket on the relay's port that others may share, bound; -1 when it
    // cannot be made.
    int bindPort(int port) const;
    void serve(int client) override;
    // Client to server; notes the request before the server sees it.
    void forwardRequest(int client, int server, std::string& request);
    // Holds the caller while `request` is the one to hold at this moment;
    // the caller holds `lock` on `mutex`.
    void holdIf(std::unique_lock<std::mutex>& lock, const std::string& request, bool beforeServer);
    void hold(const std::string& route, std::size_t nth, const std::string& containing, bool beforeServer);

    const int serverPort;
    // Holds the port while connections are refused: bound, not listening.
    int placeholder = -1;
    int boundPort = 0;

    std::vector<std::string> answers;
    std::string holdRoute;
    std::string holdContaining;
    std::size_t holdLeft = 0;
    bool holdRequests = false;
    std::string replacedRoute;
    std::string replacement;
    bool holding = false;
    std::string holdEveryRoute;
    std::size_t heldEvery = 0;
};
