/*
 * Plays a scripted request over a blocking loopback socket: the head, the repeated piece, then the
 * tail, and only after that the reply is read to its end. A refused send clears `open`, which ends
 * the pieces and skips the tail, but the reading still takes place. A failed connect returns the
 * outcome with its defaults.
 */
#include "testSupport/uploadClient.h"

#include "testSupport/loopbackConnect.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

UploadOutcome runUpload(int port, const Upload& upload) {
    UploadOutcome outcome;
    const int fd = connectToLoopback(port);
    if (fd < 0)
        return outcome;
    outcome.connected = true;
    const auto start = std::chrono::steady_clock::now();
    const timeval limit = {20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    auto sendAll = [&](const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            // A send may take only part of the bytes, so the next one resumes at `done`.
            // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the
            // test process.
            const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
            outcome.sent += static_cast<size_t>(sent);
        }
        return true;
    };
    bool open = sendAll(upload.head);
    for (size_t i = 0; open && (upload.pieces == 0 || i < upload.pieces); ++i) {
        open = sendAll(upload.piece);
        if (open && upload.pause.count() > 0)
            std::this_thread::sleep_for(upload.pause);
        // A safety net for a server that never cuts: it ends the test.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30))
            break;
    }
    outcome.sentAll = open && sendAll(upload.tail);
    // `open` covers the head and the pieces, so a refusal of the tail alone shows in sentAll and
    // leaves cutAfter at zero.
    if (!open)
        outcome.cutAfter = std::chrono::steady_clock::now() - start;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        outcome.answer.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return outcome;
}
