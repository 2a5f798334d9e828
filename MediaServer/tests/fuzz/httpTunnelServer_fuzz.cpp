#include "communication/messageContainer.h"
#include "communication/protocolFactory.h"
#include "http/httpServerConnection.h"
#include "tcp/serverConnections.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The tunnel server's request handling, driven without sockets: the input is
// split at "\0\0" into a GET request, a POST request and the POST body, whose
// chunks are split at single "\0". A small stand-in for the RTSP server
// connection collects what the tunnel decodes.

namespace {

class Sink : public ServerConnectionBase, public std::enable_shared_from_this<Sink> {
public:
    explicit Sink(const std::string& name) : ServerConnectionBase(CommunicatorTypeRtspServerConnection, name) {}
    void attach(const std::shared_ptr<ServerConnectionBase>& lower) { lowers.push_back(lower); }
    void onEvent(const Id&, const unsigned& type, const std::string&, const std::shared_ptr<EventMetadata>&) override {
        if (type == Closed) {
            auto keep = shared_from_this();
            eraseServerConnection(getId());
            lowers.clear();
        }
    }
    std::vector<std::shared_ptr<ServerConnectionBase>> lowers;
    size_t received = 0;

protected:
    void onDefaultLinkMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) override {
        received += message.data.size();
        // Something to send back through the GET channel.
        sendMessage(MessageContainer("RTSP/1.0 200 OK\r\n\r\n"));
    }
};

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

void feed(const std::shared_ptr<HttpServerConnection>& connection, const std::string& bytes) {
    connection->receiveDefaultLinkMessage(MessageContainer(bytes), nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        ProtocolFactory::registerType<Sink>(ServerProtocol::Rtsp);
        return true;
    }();
    (void)registered;

    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts = split(input, std::string("\0\0", 2));
    parts.resize(3);

    {
        auto get = std::make_shared<HttpServerConnection>("10.0.0.1");
        insertServerConnection(get);
        feed(get, parts[0]);
        feed(get, "bytes on the GET channel");

        auto post = std::make_shared<HttpServerConnection>("10.0.0.1");
        insertServerConnection(post);
        feed(post, parts[1]);
        for (const auto& chunk : split(parts[2], std::string("\0", 1)))
            feed(post, chunk);

        if (post->getState() == HttpServerConnection::State::PostChannel && post->getSessionCookie().empty())
            abort();
    }

    clearServerConnections();
    if (!tunnelSessions.empty())
        abort(); // every session goes with the GET connection that made it
    return 0;
}
