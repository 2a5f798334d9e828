#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

// A small mDNS responder on its own thread for the resolver tests: for each
// A query that names `name` (any letter case) it sends the prepared
// response datagrams, to the querier or to the mDNS group.
class MdnsResponder {
public:
    MdnsResponder() = default;
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Loopback unicast: binds 127.0.0.1 on a free port and answers the sender.
    bool startUnicast(const std::string& name, std::vector<std::string> responses);
    // Multicast: binds 5353, joins 224.0.0.251 and answers to the group.
    bool startMulticast(const std::string& name, std::vector<std::string> responses);
    void stop();

    int port() const { return boundPort; }
    int queriesSeen() const { return queries.load(); }

    // An authoritative response carrying one A record.
    static std::string aRecordResponse(const std::string& name, const std::string& address);

private:
    bool start(const std::string& name, std::vector<std::string> responses, bool multicast);
    void run();

    int fd = -1;
    int boundPort = 0;
    bool toGroup = false;
    std::string wanted;
    std::vector<std::string> replies;
    std::atomic<bool> running{false};
    std::atomic<int> queries{0};
    std::thread worker;
};
