#pragma once

#include "communication/connection.h"

#include <functional>
#include <memory>
#include <string>

class ClientConnectionBase;
class Sdp;

// Probes an RTSP source once: runs the handshake until the source has
// described its stream, reports that description or the failure through one
// of two callbacks, then leaves the probe registry
// (ServerContext::apiConnections), which owns it, and goes with its
// transport and RTSP client. Reports exactly once: a probe released before
// its source answered reports that as its failure. Loop thread only.
class ConnectionAPI : public Connection, public std::enable_shared_from_this<ConnectionAPI> {
public:
    using ReadyCallback = std::function<void(Sdp*)>;
    using ErrorCallback = std::function<void(unsigned int, const std::string&)>;

    ConnectionAPI(const std::string& name, const std::string& rtspUrl, const std::string& protocol,
                  const std::string& proxyAddress, int proxyPort, const std::string& tag);
    ~ConnectionAPI() override;

    ConnectionAPI(const ConnectionAPI&) = delete;
    ConnectionAPI& operator=(const ConnectionAPI&) = delete;

    // Takes the transport and the RTSP client, links them both ways and
    // listens to both. Needs the probe held by a shared_ptr.
    void setPipeline(std::shared_ptr<ClientConnectionBase> transport, std::shared_ptr<CommunicatorBase> source);

    void setReadyCallback(ReadyCallback callback) { readyCallback = std::move(callback); }
    void setErrorCallback(ErrorCallback callback) { errorCallback = std::move(callback); }

    const std::string& getRtspUrl() const { return rtspUrl; }
    const std::string& getProtocol() const { return protocol; }
    const std::string& getProxyAddress() const { return proxyAddress; }
    int getProxyPort() const { return proxyPort; }
    const std::shared_ptr<ClientConnectionBase>& getTransport() const { return transport; }
    const std::shared_ptr<CommunicatorBase>& getSource() const { return source; }
    bool hasReported() const { return reported; }

    // "rtspUrl: <url without user-info>, protocol: <protocol>" and, with a
    // proxy, ", proxyAddress: <address>, proxyPort: <port>".
    std::string getDescription() override;

    // StreamReady reports the description; Warning, Error and Stopped report
    // the failure (the error's code, else 404). Both end the probe.
    void onEvent(const Id& sender, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

    // Leaves the probe registry.
    void close();

    // Code and text of a probe that is released before it has reported.
    static constexpr unsigned closedCode = 500;
    static constexpr const char* closedText = "connectionAPI - probe closed before the source answered";

private:
    std::shared_ptr<ClientConnectionBase> transport;
    std::shared_ptr<CommunicatorBase> source;
    ReadyCallback readyCallback;
    ErrorCallback errorCallback;
    std::string rtspUrl;
    std::string protocol;
    std::string proxyAddress;
    int proxyPort;
    bool reported = false;
};
