/*
 * Answers DNS queries from an in-memory table on one worker thread, which polls a UDP socket, a
 * TCP listener with its connections, and a wake pipe. Each query passes through received(), which
 * builds the reply with answer() and queues it with a due time; run() sends what is due and sleeps
 * until the next. Mode and table are shared under the mutex, while the queue belongs to the worker
 * alone. stop() and setAnswering() write to the pipe to cut a sleep short. The free functions at
 * the end make a program use such a server through a private resolv.conf.
 */
#include "testSupport/testNameServer.h"

#include "testSupport/childProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t typeA = 1;

// DNS names ignore letter case, so table keys, question names and lookups all pass through here.
// The unsigned char parameter keeps bytes above 0x7f from reaching tolower as negative values,
// which is undefined.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

struct Question {
    std::string name; // lower case, no final dot
    uint16_t type = 0;
    size_t end = 0; // offset just past the question
};

// The first question of a query; false when the bytes are not a query with
// one question read within bounds.
bool readQuestion(const std::string& query, Question& question) {
    // The DNS header takes 12 bytes, and the top bit of its third byte marks a response.
    if (query.size() < 12 || (uint8_t(query[2]) & 0x80) != 0)
        return false;
    const unsigned count = (uint8_t(query[4]) << 8) | uint8_t(query[5]);
    if (count != 1)
        return false;
    size_t at = 12;
    std::string name;
    for (;;) {
        if (at >= query.size())
            return false;
        const size_t length = uint8_t(query[at]);
        if (length == 0) {
            ++at;
            break;
        }
        // A label has at most 63 bytes; greater values are compression pointers or reserved, and
        // are refused.
        if (length > 63 || at + 1 + length > query.size())
            return false;
        if (!name.empty())
            name += '.';
        name += query.substr(at + 1, length);
        at += 1 + length;
    }
    if (at + 4 > query.size())
        return false;
    question.name = lower(name);
    question.type = uint16_t((uint8_t(query[at]) << 8) | uint8_t(query[at + 1]));
    question.end = at + 4;
    return true;
}

void putShort(std::string& out, unsigned value) {
    out.push_back(char((value >> 8) & 0xff));
    out.push_back(char(value & 0xff));
}

// With port 0 the kernel picks the UDP port, getsockname reads it back into `where`, and TCP then
// binds that same number. `port` changes only on success; on failure the caller closes both
// sockets.
bool bindBoth(int udp, int tcp, const std::string& address, int& port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        return false;
    where.sin_port = htons(uint16_t(port));
    if (::bind(udp, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0)
        return false;
    socklen_t length = sizeof(where);
    if (::getsockname(udp, reinterpret_cast<sockaddr*>(&where), &length) != 0)
        return false;
    // Lets a restart take the same port while TCP connections of the earlier run linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 || ::listen(tcp, 16) != 0)
        return false;
    port = ntohs(where.sin_port);
    return true;
}

} // namespace

TestNameServer::~TestNameServer() {
    stop();
}

bool TestNameServer::start(const std::string& address, int port) {
    // A free UDP port may be a TCP connection's port: another draw then.
    for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt)
        if (startOnce(address, port))
            return true;
    return false;
}

// Stops a running server first. `port` is a copy, so after a failure with port 0 the next attempt
// asks for a free port again.
bool TestNameServer::startOnce(const std::string& address, int port) {
    stop();
    udpFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    tcpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (udpFd < 0 || tcpFd < 0 || ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0 ||
        !bindBoth(udpFd, tcpFd, address, port)) {
        stop();
        return false;
    }
    boundAddress = address;
    boundPort = port;
    // Set before the thread exists, since run() returns as soon as it reads false.
    running = true;
    worker = std::thread([this] { run(); });
    return true;
}

bool TestNameServer::startOnPort53() {
    std::random_device seed;
    std::mt19937 draw(seed());
    std::uniform_int_distribution<int> octet(1, 254);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string address = "127." + std::to_string(octet(draw)) + "." + std::to_string(octet(draw)) + "." +
                                    std::to_string(octet(draw));
        if (start(address, 53))
            return true;
        // Another address helps only when this one is taken. errno comes from the failed call
        // inside startOnce, so nothing that changes it may come between.
        if (errno != EADDRINUSE)
            return false;
    }
    return false;
}

// Also works on a server that never started or has already stopped: there is no thread to join and
// the descriptors are -1. The flag is cleared before the wake byte, so the woken worker sees it,
// and the join comes before the closes, so the worker never polls a closed descriptor.
void TestNameServer::stop() {
    if (worker.joinable()) {
        running = false;
        const char wake = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeFds[1], &wake, 1);
        worker.join();
    }
    for (int* fd : {&udpFd, &tcpFd, &wakeFds[0], &wakeFds[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    boundPort = 0;
}

// The delay is applied when a question arrives, so replies already queued with a finite due time
// keep it. Held replies are released by any other mode, Never included.
void TestNameServer::setAnswering(Answering mode, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex);
    answering = mode;
    answerDelay = delay;
    // Held answers go at the server's next turn.
    if (wakeFds[1] >= 0) {
        const char wake = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeFds[1], &wake, 1);
    }
}

void TestNameServer::setAddress(const std::string& name, const std::string& ipv4) {
    std::lock_guard lock(mutex);
    table[lower(name)] = ipv4;
}

std::string TestNameServer::nameserverEntry() const {
    return boundPort == 53 ? boundAddress : boundAddress + ":" + std::to_string(boundPort);
}

int TestNameServer::questionsSeenFor(const std::string& name) const {
    std::lock_guard lock(mutex);
    auto found = questionsByName.find(lower(name));
    return found == questionsByName.end() ? 0 : found->second;
}

std::string TestNameServer::answer(const std::string& query) {
    Question question;
    if (!readQuestion(query, question))
        return "";
    std::string address;
    bool known = false;
    {
        std::lock_guard lock(mutex);
        // Counted before the table lookup and before received() looks at the mode, so unknown
        // names and unanswered questions count too.
        ++questionsByName[question.name];
        auto found = table.find(question.name);
        if (found != table.end()) {
            known = true;
            address = found->second;
        }
    }
    in_addr bytes{};
    // A known name gets a reply without records when another type is asked for, or when its table
    // entry is not a valid IPv4 address.
    const bool withRecord = known && question.type == typeA && inet_pton(AF_INET, address.c_str(), &bytes) == 1;
    std::string reply = query.substr(0, 2);
    // A response, authoritative, recursion desired copied, recursion available.
    reply.push_back(char(0x84 | (uint8_t(query[2]) & 0x01)));
    reply.push_back(char(known ? 0x80 : 0x83)); // NOERROR or NXDOMAIN
    // Four counts follow: questions, answers, authority and additional records. The last is 0 even
    // if the query carried additional records, because the copy below stops at the question's end.
    putShort(reply, 1);
    putShort(reply, withRecord ? 1 : 0);
    putShort(reply, 0);
    putShort(reply, 0);
    reply += query.substr(12, question.end - 12);
    if (withRecord) {
        putShort(reply, 0xc00c); // the question's name
        putShort(reply, typeA);
        putShort(reply, 1);                    // IN
        reply += std::string("\0\0\0\x3c", 4); // TTL 60 s
        putShort(reply, 4);
        reply.append(reinterpret_cast<const char*>(&bytes), 4);
    }
    return reply;
}

void TestNameServer::received(const std::string& query, int fromTcp, const std::string& to) {
    // Counts unreadable queries as well, which questionsByName does not, so this total can exceed
    // the sum over names.
    ++questions;
    std::string reply = answer(query);
    Answering mode;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex);
        mode = answering;
        delay = answerDelay;
    }
    if (reply.empty() || mode == Answering::Never)
        return;
    const auto now = std::chrono::steady_clock::now();
    Pending item{mode == Answering::Held         ? std::chrono::steady_clock::time_point::max()
                 : mode == Answering::AfterDelay ? now + delay
                                                 : now,
                 std::move(reply), fromTcp, to};
    pending.push_back(std::move(item));
}

void TestNameServer::send(const Pending& reply) {
    // Counted before the send, so a test that already has its reply finds it counted.
    ++answers;
    if (reply.tcpFd < 0) {
        ::sendto(udpFd, reply.reply.data(), reply.reply.size(), 0, reinterpret_cast<const sockaddr*>(reply.to.data()),
                 socklen_t(reply.to.size()));
        return;
    }
    std::string framed;
    // Over TCP each DNS message follows its length in two bytes, high byte first: 42 bytes go out
    // behind 00 2a.
    putShort(framed, unsigned(reply.reply.size()));
    framed += reply.reply;
    // A test's reply is small: one send fits a loopback socket's buffer.
    ::send(reply.tcpFd, framed.data(), framed.size(), MSG_NOSIGNAL);
}

void TestNameServer::run() {
    struct Stream {
        int fd;
        std::string bytes;
    };
    std::vector<Stream> streams;
    while (running) {
        std::vector<pollfd> fds{{wakeFds[0], POLLIN, 0}, {udpFd, POLLIN, 0}, {tcpFd, POLLIN, 0}};
        for (const Stream& stream : streams)
            fds.push_back({stream.fd, POLLIN, 0});
        // Sleeps until the earliest due time, at most 1000 ms. The cast drops fractions, so 1 is
        // added: a reply due in 30.4 ms gives 31, and one due in 0.4 ms gives 1 instead of a busy
        // loop at 0. Overdue replies give 0. Held ones lie so far ahead that the cap applies.
        int waitMs = 1000;
        const auto now = std::chrono::steady_clock::now();
        for (const Pending& item : pending)
            waitMs = int(std::min<long>(
                waitMs, std::max<long>(
                            0, std::chrono::duration_cast<std::chrono::milliseconds>(item.due - now).count() + 1)));
        ::poll(fds.data(), fds.size(), waitMs);
        if (!running)
            break;
        if (fds[0].revents & POLLIN) {
            // The pipe is emptied before the mode is read. A change made after that read leaves
            // its byte behind and ends the next poll at once; in the reverse order its wake-up
            // could be lost.
            char drained[64];
            while (::read(wakeFds[0], drained, sizeof(drained)) > 0) {
            }
        }
        bool holding;
        {
            std::lock_guard lock(mutex);
            holding = answering == Answering::Held;
        }
        if (!holding)
            for (Pending& item : pending)
                if (item.due == std::chrono::steady_clock::time_point::max())
                    item.due = std::chrono::steady_clock::now();
        if (fds[1].revents & POLLIN) {
            char buffer[1500];
            sockaddr_storage from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(udpFd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0)
                received(std::string(buffer, size_t(n)), -1, std::string(reinterpret_cast<const char*>(&from), length));
        }
        if (fds[2].revents & POLLIN) {
            const int accepted = ::accept4(tcpFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (accepted >= 0)
                streams.push_back({accepted, {}});
        }
        // Entries from index 3 on match `streams` in order. A connection accepted in this pass is
        // not in fds yet and is polled in the next one.
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Stream& stream = streams[i - 3];
            char buffer[4096];
            const ssize_t n = ::recv(stream.fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN)
                    continue;
                // Replies still due to it go nowhere.
                std::erase_if(pending, [&](const Pending& item) { return item.tcpFd == stream.fd; });
                ::close(stream.fd);
                // Only marked here, as erasing it now would shift the streams that later values of
                // i - 3 refer to. Its pending replies had to go before the close, because a later
                // accept may reuse the descriptor's number.
                stream.fd = -1;
                continue;
            }
            stream.bytes.append(buffer, size_t(n));
            // TCP may split or join messages, so bytes collect until a whole one is there. If 20
            // of the 28 bytes of a framed 26-byte query arrive, they wait for the rest.
            while (stream.bytes.size() >= 2) {
                const size_t length = (uint8_t(stream.bytes[0]) << 8) | uint8_t(stream.bytes[1]);
                if (stream.bytes.size() < 2 + length)
                    break;
                received(stream.bytes.substr(2, length), stream.fd, "");
                stream.bytes.erase(0, 2 + length);
            }
        }
        std::erase_if(streams, [](const Stream& stream) { return stream.fd < 0; });
        // One time serves both the sending and the erasing. With a second clock reading, a reply
        // falling due in between would be erased unsent.
        const auto sendTime = std::chrono::steady_clock::now();
        for (const Pending& item : pending)
            if (item.due <= sendTime)
                send(item);
        std::erase_if(pending, [&](const Pending& item) { return item.due <= sendTime; });
    }
    for (const Stream& stream : streams)
        ::close(stream.fd);
    // Leftover replies name descriptors that are now closed, and must not reach the next run.
    pending.clear();
}

std::string writeResolvConf(const std::string& folder, const std::string& nameserverEntry, const std::string& options) {
    const std::string path = folder + "/resolv.conf";
    // Truncating keeps the same inode, so a bind mount of this file shows the new contents.
    std::ofstream file(path, std::ios::trunc);
    file << "nameserver " << nameserverEntry << "\n";
    if (!options.empty())
        file << "options " << options << "\n";
    return path;
}

std::vector<std::string> withResolvConf(const std::string& resolvConf, const std::vector<std::string>& argv,
                                        const std::string& hostsFile) {
    std::string unshare;
    for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"})
        if (::access(candidate, X_OK) == 0) {
            unshare = candidate;
            break;
        }
    if (unshare.empty() || ::access("/etc/resolv.conf", F_OK) != 0)
        return {};
    const std::string nsswitch = std::filesystem::path(resolvConf).parent_path().string() + "/nsswitch.conf";
    {
        std::ofstream file(nsswitch, std::ios::trunc);
        file << "passwd: files\ngroup: files\nhosts: files dns\n";
    }
    // A bind mount needs an existing target, so this one is left out where the file is missing.
    const bool withNsswitch = ::access("/etc/nsswitch.conf", F_OK) == 0;
    // "$0" is the resolv.conf, "$1" the nsswitch.conf, "$2" the hosts file
    // ("" for none); what follows them is the program with its arguments.
    const std::string script = std::string("mount --bind \"$0\" /etc/resolv.conf") +
                               (withNsswitch ? " && mount --bind \"$1\" /etc/nsswitch.conf" : "") +
                               " && { [ -z \"$2\" ] || mount --bind \"$2\" /etc/hosts; }" +
                               " && shift 2 && exec \"$@\"";
    // `shift 2` drops "$1" and "$2" but never touches "$0", which leaves "$@" as exactly the
    // program and its arguments.
    std::vector<std::string> command{unshare, "--mount", "--propagation", "private", "--", "/bin/sh",
                                     "-c",    script,    resolvConf,      nsswitch,  hostsFile};
    // Whether this machine lets us: the same wrapper around a program that
    // does nothing.
    std::vector<std::string> probe = command;
    probe.push_back("/bin/true");
    const ProcessResult tried = runProcess(probe, std::chrono::seconds(10));
    if (!tried.finished || !tried.exitedNormally || tried.exitStatus != 0)
        return {};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}
