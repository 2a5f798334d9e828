// What an output sends to the media server over its life: nothing unless it
// ran, and one clear when it stops, whatever the number of Stop calls.
#include "output/output.h"

#include "runtime/msProcessSettings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A media server stand-in on a free loopback port: notes the request line
// of every request and answers each with 200.
class RecordingApi {
public:
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads the
    // choice back. If a socket step fails, port stays 0 and no thread starts, which SetUp turns
    // into a test failure.
    RecordingApi() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    // The order matters: serve must have left its loop before the listener is closed, or it could
    // poll a closed descriptor. The thread is not joinable when the constructor gave up early.
    ~RecordingApi() {
        stopping = true;
        if (thread.joinable())
            thread.join();
        ::close(listener);
    }
    // Returns a copy, since the serving thread may append while the caller reads.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return lines;
    }
    int port = 0;

private:
    void serve() {
        while (!stopping) {
            pollfd entry{listener, POLLIN, 0};
            // The 50 ms timeout bounds how long the destructor waits for the loop to see stopping.
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers; a body is not waited for. A peer
            // that closes early still gets its partial request noted.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t count = ::read(connection, buffer, sizeof(buffer));
                if (count <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(count));
            }
            {
                // Noted before the reply goes out, so a client that has its answer finds its line
                // in requests().
                std::lock_guard lock(mutex);
                lines.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
                                      "Connection: close\r\n\r\n{\"status\":200,\"message\":\"OK\"}";
            (void)!::write(connection, reply.data(), reply.size());
            ::close(connection);
        }
    }

    int listener = -1;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::string> lines;
    std::thread thread;
};

class OutputLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(api.port, 0);
        msSettings.apiPort = api.port;
    }

    RecordingApi api;
    MediaServerSettings msSettings;
};

} // namespace

// One api serves all cases, so its list grows from case to case and each case checks only the
// lines added since the one before.
TEST_F(OutputLifetime, ClearsOnlyWhatRanAndOnce) {
    const std::string clear = "GET /api/clear_all HTTP/1.1";
    struct Case {
        std::string name;
        bool start;
        int stops; // explicit Stop calls before the output goes
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {"never started", false, 0, {}},
        {"never started, stopped", false, 2, {}},
        {"started, then destroyed", true, 0, {clear}},
        {"started, stopped as shutdown does, then destroyed", true, 1, {clear}},
        {"started, stopped twice", true, 2, {clear}},
    };
    // Lines already checked: 0 through the first two cases, 1 after the third, so the fourth
    // compares from index 1 on.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Neither settings nor streams: the worker sends nothing itself.
            Output output(msSettings);
            if (c.start)
                output.Start();
            for (int i = 0; i < c.stops; ++i)
                output.Stop();
        }
        // Read after the inner block has destroyed the output, so that a clear sent by the
        // destructor counts too.
        const std::vector<std::string> all = api.requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), c.requests);
        seen = all.size();
    }
}
