#pragma once

#include "communication/serverConnectionBase.h"

#include <functional>
#include <memory>
#include <string>

// The protocol objects that accepted transports hand over to. The transports
// know them only through this factory, so each protocol class registers
// itself here (through registerType) and tests can put a double in its place.
enum class ServerProtocol {
    Rtsp,      // plain RTSP, RTSP in a WebSocket ("rtsp") and the HTTP tunnel
    Rtp,       // WebSocket stream push ("rtp")
    AudioPush, // WebSocket audio push ("audio-push")
};

// The names are the WebSocket sub-protocols that the RTSP port serves
// ("rtsp", "rtp", "audio-push"); this is their one list.
const char* serverProtocolName(ServerProtocol protocol);
// The protocol served under a WebSocket sub-protocol name (exact match);
// false when the name is not served.
bool serverProtocolFromName(const std::string& name, ServerProtocol& protocol);

class ProtocolFactory {
public:
    // Makes a protocol object named after the peer.
    using Creator = std::function<std::shared_ptr<ServerConnectionBase>(const std::string& name)>;
    // Gives the protocol object a strong reference to a connection below it.
    using Attacher = std::function<void(const std::shared_ptr<ServerConnectionBase>& upper,
                                        const std::shared_ptr<ServerConnectionBase>& lower)>;

    static void set(ServerProtocol protocol, Creator creator, Attacher attacher);
    // Puts the server's own protocol objects back in place. They sit above
    // the transports: serverProtocols.cpp, which every program of the server
    // compiles, defines this and registers them before main.
    static void registerDefaults();
    static void reset(ServerProtocol protocol);
    static bool has(ServerProtocol protocol);

    // A class T with a constructor from the peer name and
    // attach(std::shared_ptr<ServerConnectionBase>).
    template <typename T> static void registerType(ServerProtocol protocol) {
        set(
            protocol, [](const std::string& name) { return std::make_shared<T>(name); },
            [](const std::shared_ptr<ServerConnectionBase>& upper, const std::shared_ptr<ServerConnectionBase>& lower) {
                if (auto typed = std::dynamic_pointer_cast<T>(upper))
                    typed->attach(lower);
            });
    }

    // The new object, already attached to lower; null when nothing is
    // registered for the protocol (or the creator gave nothing).
    static std::shared_ptr<ServerConnectionBase> create(ServerProtocol protocol, const std::string& name,
                                                        const std::shared_ptr<ServerConnectionBase>& lower);

    // Attaches one more lower connection (the second channel of a tunnel);
    // false when nothing is registered.
    static bool attach(ServerProtocol protocol, const std::shared_ptr<ServerConnectionBase>& upper,
                       const std::shared_ptr<ServerConnectionBase>& lower);
};
