/*
 * Serves loopback HTTP from one thread: it accepts a connection, reads one request, records it,
 * replies and closes, then takes the next. Test threads share the reply settings and the request
 * list with it under `mutex`. Because connections are served in turn, one held open by status 0
 * keeps later ones waiting, and the destructor's join waits until that client closes its end.
 */
#include "testSupport/recordingPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

RecordingPeer::RecordingPeer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The address has port 0, so the system picks a free one and getsockname() reads it back.
    // After a failure `port` stays 0 and no thread is started.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length))
        return;
    port = ntohs(address.sin_port);
    worker = std::thread([this] { serve(); });
}

RecordingPeer::~RecordingPeer() {
    // Set before the shutdown, which wakes the blocked accept4(); the thread then ends and can be
    // joined before the socket is closed.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    if (worker.joinable())
        worker.join();
    ::close(listener);
}

void RecordingPeer::serve() {
    while (!stopping) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        std::string data;
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        std::size_t wanted = 0;
        while (true) {
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                const std::size_t field = data.find("Content-Length: ");
                // A head of 60 bytes with "Content-Length: 5" makes 60 + 4 + 5 = 69 bytes wanted.
                // A missing field gives npos, which is not below headEnd, and so a length of 0;
                // the same test ignores the words in a body.
                wanted = headEnd + 4 + (field < headEnd ? std::stoul(data.substr(field + 16)) : 0);
            }
            if (headEnd != std::string::npos && data.size() >= wanted)
                break;
            const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        std::string reply;
        bool hang = false;
        // A client that leaves before the blank line is not recorded; one that leaves during the
        // body is recorded with what arrived.
        if (headEnd != std::string::npos) {
            std::lock_guard lock(mutex);
            // Stored before the reply goes out, so a test that has its answer finds the request in
            // last().
            requests.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
            hang = replyStatus == 0;
            if (!hang)
                reply = "HTTP/1.1 " + std::to_string(replyStatus) + " X\r\nContent-Length: " +
                        std::to_string(replyBody.size()) + "\r\nConnection: close\r\n\r\n" + replyBody;
        }
        // Until the client closes its end.
        while (hang && ::recv(connection, buffer, sizeof(buffer), 0) > 0) {
        }
        for (std::size_t sent = 0; sent < reply.size();) {
            // MSG_NOSIGNAL turns a client that has gone into an error here, where SIGPIPE would
            // end the test process.
            const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(connection);
    }
}
