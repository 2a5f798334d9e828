/*
 * Passes bytes between loopback clients and the server, and can pause, replace or refuse traffic
 * at moments a test chooses. For each connection, serve reads the server's answers while a second
 * thread forwards the client's bytes and collects them as the request text. Both threads use that
 * text, and the hold settings, under `mutex`. A held thread waits on `changed`, which gives the
 * mutex up, so other connections and the test's own calls go on until release or shutdown wakes
 * it.
 */
#include "testSupport/msApiRelay.h"

#include "testSupport/loopbackConnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, so the loop advances by what went out. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the test.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

ssize_t receive(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, size, 0);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// "POST /api/... HTTP/1.1": the path, without a query.
std::string routeOf(const std::string& request) {
    const std::size_t lineEnd = request.find("\r\n");
    const std::size_t start = request.find(' ');
    // "POST /api/stream/list?x=1 HTTP/1.1" gives "/api/stream/list". Without a first space the
    // search starts at npos and finds nothing, so the route is empty.
    const std::size_t end = request.find_first_of(" ?", start == std::string::npos ? start : start + 1);
    if (lineEnd == std::string::npos || start > lineEnd || end == std::string::npos)
        return std::string();
    return request.substr(start + 1, end - start - 1);
}

// The head and as many body bytes as its Content-Length names are in.
bool complete(const std::string& request) {
    const std::size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    std::size_t length = 0;
    std::string head = request.substr(0, headEnd);
    // Header names may come in either case, so the search runs on a lower-case copy.
    for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t field = head.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:", and strtoul skips the blank after it. With the
    // head ending at 100 and a length of 20, the request is complete at 124 bytes; without the
    // field, at 104.
    if (field != std::string::npos)
        length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
    return request.size() >= headEnd + 4 + length;
}

} // namespace

MsApiRelay::MsApiRelay(int serverPort) : serverPort(serverPort) {
    // Port 0 lets the system choose, and getsockname then tells which port it was. If any step
    // fails, port() stays 0 and nothing is accepted.
    listener = bindPort(0);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (listener < 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    boundPort = ntohs(address.sin_port);
    startAccepting();
}

int MsApiRelay::bindPort(int port) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both options must be set before bind. SO_REUSEPORT is needed on each socket that shares the
    // port, which lets placeholder and listener overlap during a switch.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool MsApiRelay::refuseConnections() {
    if (listener < 0 || placeholder >= 0)
        return false;
    // Bound before the listener goes, so that the port is never free.
    placeholder = bindPort(boundPort);
    if (placeholder < 0)
        return false;
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown makes a blocked accept return, so that the join can finish. Closing only after
    // the join keeps the descriptor number from being reused while that thread may still hold it.
    acceptor.join();
    ::close(listener);
    listener = -1;
    return true;
}

bool MsApiRelay::acceptConnections() {
    if (placeholder < 0)
        return false;
    // The new listener is bound and listening before the placeholder closes, so the port is held
    // throughout the switch back.
    listener = bindPort(boundPort);
    if (listener < 0 || ::listen(listener, 64) != 0)
        return false;
    ::close(placeholder);
    placeholder = -1;
    startAccepting();
    return true;
}

MsApiRelay::~MsApiRelay() {
    // Done while this class's fields still exist, because serve uses them on the connection
    // threads.
    endConnections();
    if (placeholder >= 0)
        ::close(placeholder);
}

void MsApiRelay::holdAnswer(const std::string& route, std::size_t nth, const std::string& containing) {
    hold(route, nth, containing, false);
}

void MsApiRelay::holdRequest(const std::string& route, std::size_t nth, const std::string& containing) {
    hold(route, nth, containing, true);
}

void MsApiRelay::hold(const std::string& route, std::size_t nth, const std::string& containing, bool beforeServer) {
    std::lock_guard lock(mutex);
    // A new call replaces the pending hold as a whole. An `nth` of 0 arms nothing, as holdIf takes
    // 0 for no hold.
    holdRoute = route;
    holdContaining = containing;
    holdLeft = nth;
    holdRequests = beforeServer;
}

void MsApiRelay::holdEveryAnswer(const std::string& route) {
    std::lock_guard lock(mutex);
    holdEveryRoute = route;
}

std::size_t MsApiRelay::heldAnswers() const {
    std::lock_guard lock(mutex);
    return heldEvery;
}

void MsApiRelay::holdIf(std::unique_lock<std::mutex>& lock, const std::string& request, bool beforeServer) {
    // This hold comes first and returns, so an answer caught here does not count towards the `nth`
    // of a single hold.
    if (!beforeServer && !holdEveryRoute.empty() && routeOf(request) == holdEveryRoute) {
        ++heldEvery;
        changed.notify_all();
        changed.wait(lock, [this] { return holdEveryRoute.empty() || stopping; });
        --heldEvery;
        return;
    }
    // The decrement comes last, so only matching requests count. With `nth` 3, two matches leave 2
    // and then 1 and pass; the third reaches 0, is held, and also disarms the hold.
    if (holdLeft == 0 || holdRequests != beforeServer || routeOf(request) != holdRoute ||
        request.find(holdContaining) == std::string::npos || --holdLeft != 0)
        return;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !holding || stopping; });
}

void MsApiRelay::answerWith(const std::string& route, const std::string& answer) {
    std::lock_guard lock(mutex);
    replacedRoute = route;
    replacement = answer;
}

bool MsApiRelay::waitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // Looks at the single hold only; answers kept by holdEveryAnswer show in heldAnswers instead.
    return changed.wait_for(lock, limit, [this] { return holding; });
}

void MsApiRelay::release() {
    {
        std::lock_guard lock(mutex);
        // Changed under the lock before the notify, so a waiter cannot miss it. A hold still
        // counting down stays armed.
        holding = false;
        holdEveryRoute.clear();
    }
    changed.notify_all();
}

std::vector<std::string> MsApiRelay::answered() const {
    std::lock_guard lock(mutex);
    return answers;
}

void MsApiRelay::serve(int client) {
    // When the server cannot be reached, the client's connection is simply closed without an
    // answer.
    const int server = connectToLoopback(serverPort);
    {
        std::lock_guard lock(mutex);
        if (server >= 0)
            open.insert(server);
    }
    if (server >= 0) {
        std::string request;
        std::thread up([&] { forwardRequest(client, server, request); });
        char buffer[16384];
        bool first = true;
        // The server's answer is dropped when the test's goes instead.
        bool replaced = false;
        for (;;) {
            const ssize_t got = receive(server, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            // Noting, holding and replacing happen on the first bytes from the server, thus once
            // per connection.
            if (first) {
                first = false;
                std::string answer;
                {
                    std::unique_lock lock(mutex);
                    // Noted before the hold, so answered() already lists a held answer. The
                    // replacement is read after it, so one set during the hold still applies.
                    answers.push_back(routeOf(request));
                    holdIf(lock, request, false);
                    if (!replacement.empty() && routeOf(request) == replacedRoute)
                        answer = replacement;
                }
                if (!answer.empty()) {
                    replaced = true;
                    if (!sendAll(client, answer.data(), answer.size()))
                        break;
                    ::shutdown(client, SHUT_WR);
                }
            }
            if (!replaced && !sendAll(client, buffer, static_cast<std::size_t>(got)))
                break;
        }
        ::shutdown(client, SHUT_WR);
        // The other thread uses `request` and both descriptors, so it must end before they go.
        up.join();
    }
    std::lock_guard lock(mutex);
    for (const int fd : {client, server})
        if (fd >= 0) {
            // Taken out under the lock before the close, so `open` does not keep a number the
            // system may give to another file.
            open.erase(fd);
            ::close(fd);
        }
}

void MsApiRelay::forwardRequest(int client, int server, std::string& request) {
    char buffer[16384];
    bool checked = false;
    for (;;) {
        const ssize_t got = receive(client, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        {
            // The lock ends before sendAll, so a slow server does not block the other connections.
            std::unique_lock lock(mutex);
            request.append(buffer, static_cast<std::size_t>(got));
            // Held once the whole request is in, before its last bytes go on.
            if (!checked && complete(request)) {
                // One check per connection: later bytes cannot trigger the hold again. Earlier
                // parts of a long request have already gone on; the part that completes it is what
                // waits.
                checked = true;
                holdIf(lock, request, true);
            }
        }
        if (!sendAll(server, buffer, static_cast<std::size_t>(got)))
            break;
    }
    ::shutdown(server, SHUT_WR);
}
