/*
 * Asks a source for its stream description and hands the outcome to a callback. setPipeline joins
 * transport and source and subscribes the probe to both; onEvent then waits for the first
 * StreamReady or failure, sets the reported flag, runs the matching callback and calls close.
 * Leaving the registry may drop the last owner, so the handler holds its own reference until it
 * returns. The destructor covers a probe that ends with no outcome.
 */
#include "communication/connectionAPI.h"

#include "communication/clientConnectionBase.h"
#include "communication/connectionLive.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "serverContext.h"

ConnectionAPI::ConnectionAPI(const std::string& name, const std::string& rtspUrl, const std::string& protocol,
                             const std::string& proxyAddress, int proxyPort, const std::string& tag)
    : Connection(ConnectionTypeApi, name, tag), rtspUrl(rtspUrl), protocol(protocol), proxyAddress(proxyAddress),
      proxyPort(proxyPort) {}

ConnectionAPI::~ConnectionAPI() {
    // A waiting requester (an open HTTP request) must not wait for ever.
    if (!reported && errorCallback) {
        // The flag is set and the callback moved out before the call, so nothing the callback
        // triggers can report a second time.
        reported = true;
        ErrorCallback callback = std::move(errorCallback);
        callback(closedCode, closedText);
    }
}

void ConnectionAPI::setPipeline(std::shared_ptr<ClientConnectionBase> newTransport,
                                std::shared_ptr<CommunicatorBase> newSource) {
    transport = std::move(newTransport);
    source = std::move(newSource);
    auto self = shared_from_this();
    if (transport) {
        transport->addListener(self);
        if (source)
            transport->addLink(source, nullptr, true, true);
    }
    if (source) {
        source->addListener(self);
        if (transport)
            source->setDefaultLink(transport, nullptr, true, true);
    }
}

std::string ConnectionAPI::getDescription() {
    std::string text = "rtspUrl: " + urlWithoutUserInfo(rtspUrl) + ", protocol: " + protocol;
    if (!proxyAddress.empty())
        text += ", proxyAddress: " + proxyAddress + ", proxyPort: " + std::to_string(static_cast<unsigned>(proxyPort));
    return text;
}

void ConnectionAPI::onEvent(const Id& sender, const unsigned& type, const std::string& message,
                            const std::shared_ptr<EventMetadata>& metadata) {
    // Closing drops the registry's reference while the event is delivered.
    auto self = weak_from_this().lock();
    Connection::onEvent(sender, type, message, metadata);
    // One failure can arrive as several events, for example from the transport and from the
    // source; those after the first are logged by the base class and dropped here.
    if (reported)
        return;

    switch (type) {
    case StreamReady: {
        log(static_cast<int>(LogLevel::Debug), "connectionAPI - stream ready", nullptr);
        reported = true;
        if (readyCallback) {
            // The pointer is borrowed from sessionInfo and may be null, so the callback must check
            // it and must not keep it beyond the probe's life.
            Sdp* sdp = sessionInfo ? sessionInfo->GetSdp().get() : nullptr;
            readyCallback(sdp);
        }
        close();
        break;
    }
    case Warning:
    case Error:
    case Stopped: {
        log(static_cast<int>(LogLevel::Debug), message, metadata);
        reported = true;
        // A failure without error metadata gives 404. With it, a positive code is passed on and
        // the rest become 500: 401 stays 401, 0 turns into 500.
        unsigned code = 404;
        if (auto error = std::dynamic_pointer_cast<MetadataError>(metadata))
            code = error->code > 0 ? static_cast<unsigned>(error->code) : 500;
        if (errorCallback)
            errorCallback(code, message);
        close();
        break;
    }
    default:
        break;
    }
}

void ConnectionAPI::close() {
    log(static_cast<int>(LogLevel::Debug), "connectionAPI - stream closed", nullptr);
    auto& registry = ServerContext::instance().apiConnections;
    auto it = registry.find(name);
    // Comparing the pointer leaves a newer probe registered under the same name in place.
    if (it != registry.end() && it->second.get() == this)
        registry.erase(it);
}
