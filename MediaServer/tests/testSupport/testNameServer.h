#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A DNS name server for tests, on a thread of its own, over UDP and TCP (a
// resolver may retry over TCP). It answers A questions from its table, an
// empty answer to other questions about a name of the table and NXDOMAIN to
// the rest; or it takes questions and never answers; or it answers only
// after a delay; or it holds its answers until the mode changes, which
// sends them at once. The mode and the table can change while it runs.
class TestNameServer {
public:
    enum class Answering { Never, AfterDelay, AtOnce, Held };

    TestNameServer() = default;
    ~TestNameServer();
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    // Binds UDP and TCP on address:port (port 0: a free one, the same for
    // both). False when either cannot be bound.
    bool start(const std::string& address, int port = 0);
    // Binds port 53 on a loopback address of its own, 127.x.y.z drawn at
    // random (never 127.0.0.x), trying others while one is taken: what a
    // resolv.conf can name for programs that take no port in it. False
    // when port 53 cannot be bound (not root).
    bool startOnPort53();
    void stop();

    void setAnswering(Answering mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // name (any letter case, no final dot) -> IPv4 address.
    void setAddress(const std::string& name, const std::string& ipv4);

    const std::string& address() const { return boundAddress; }
    int port() const { return boundPort; }
    // "address" for port 53, "address:port" otherwise (which libevent's
    // resolver reads; the C library's reads only port 53).
    std::string nameserverEntry() const;
    // Questions received (UDP and TCP), all names and only `name`'s.
    int questionsSeen() const { return questions.load(); }
    int questionsSeenFor(const std::string& name) const;
    // Answers sent (UDP and TCP).
    int answersSent() const { return answers.load(); }

private:
    struct Pending {
        std::chrono::steady_clock::time_point due; // max while held
        std::string reply;
        int tcpFd = -1; // -1: UDP, to `to`
        std::string to; // sockaddr bytes
    };
    bool startOnce(const std::string& address, int port);
    void run();
    // The reply to a query, or "" for none.
    std::string answer(const std::string& query);
    void received(const std::string& query, int tcpFd, const std::string& to);
    void send(const Pending& reply);

    int udpFd = -1;
    int tcpFd = -1;
    int wakeFds[2] = {-1, -1};
    std::string boundAddress;
    int boundPort = 0;
    std::atomic<bool> running{false};
    std::atomic<int> questions{0};
    std::atomic<int> answers{0};
    mutable std::mutex mutex; // guards the fields below
    Answering answering = Answering::AtOnce;
    std::chrono::milliseconds answerDelay{0};
    std::map<std::string, std::string> table;
    std::map<std::string, int> questionsByName;
    std::vector<Pending> pending; // only the server's thread touches it
    std::thread worker;
};

// Writes a resolv.conf that names only `nameserverEntry` (see
// TestNameServer::nameserverEntry), with `options` (e.g. "timeout:3
// attempts:2"; none when empty), and returns its path: `folder`/resolv.conf.
std::string writeResolvConf(const std::string& folder, const std::string& nameserverEntry,
                            const std::string& options = "");

// The command that runs argv in a mount namespace of its own where
// `resolvConf` is bind-mounted over /etc/resolv.conf, and an nsswitch.conf
// that looks names up in the hosts file and DNS only over
// /etc/nsswitch.conf (so that no other name service of this machine is
// asked), written beside `resolvConf`; and `hostsFile`, when given, over
// /etc/hosts. The test may rewrite each in place while the program runs.
// The program keeps the pid of the process started (the wrapper execs it).
// Empty when this machine does not allow it (not root, no private mount
// namespace): skip the test then.
std::vector<std::string> withResolvConf(const std::string& resolvConf, const std::vector<std::string>& argv,
                                        const std::string& hostsFile = "");
