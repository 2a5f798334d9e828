#include "websocket/wsNotificationManager.h"

#include "communication/messageContainer.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"
#include "utils/timeUtils.h"
#include "utils/utf8.h"
#include "websocket/wsClient.h"

WsNotificationManager::WsNotificationManager(const Url& url)
    : CommunicatorBase(CommunicatorTypeWsNotificationManager), url(url) {}

WsNotificationManager::~WsNotificationManager() = default;

std::string WsNotificationManager::buildMessage(const std::string& kind, int64_t timeUs, const std::string& data) {
    return "{\"type\": \"" + kind + "\"," + "\"time\": " + std::to_string(timeUs) + "," + "\"data\": " + data + "}";
}

std::string WsNotificationManager::checkUrl(const std::string& text) {
    if (text.empty())
        return "";
    Url parsed;
    if (!parsed.parse(text))
        return "it is not a URL (bad host or port)";
    if (parsed.host.empty())
        return "it names no host";
    std::string scheme = parsed.scheme;
    toLower(scheme);
    // The WebSocket handshake is plain HTTP: no TLS here.
    if (!scheme.empty() && scheme != "ws" && scheme != "http")
        return "the scheme \"" + toLogText(parsed.scheme, 16) + "\" is not supported (use ws://)";
    return "";
}

void WsNotificationManager::notify(const std::string& kind, const std::string& data) {
    if (!enabled)
        return;
    if (url.toString(Url::PartAll).empty())
        return;
    connect();
    std::string text = buildMessage(kind, currentTimeUs(), data);
    // A text frame must be UTF-8: a receiver closes the connection on
    // anything else, and every later notification would be lost with it.
    if (!isValidUtf8(text)) {
        LOG_WARNING("Notification - " + kind + " holds bytes that are not UTF-8; they are sent as U+FFFD");
        text = toValidUtf8(text);
    }
    LOG_DEBUG("Notification - send: " + kind + ", data: " + toValidUtf8(data));
    sendToDefaultLink(MessageContainer(text));
}

void WsNotificationManager::connect() {
    if (client)
        return;
    // "ws://host:port" has no path, but the request line needs one.
    std::string path = url.path.empty() ? "/" : url.path;
    client = std::make_shared<WsClient>(url.host, url.getPort(), path, url.authorization.user,
                                        url.authorization.password, url.host, "notifications");
    client->addListener(shared_from_this());
    setDefaultLink(client, nullptr, true, true);
}

void WsNotificationManager::onEvent(const Id&, const unsigned& type, const std::string& message,
                                    const std::shared_ptr<EventMetadata>&) {
    switch (type) {
    case Warning:
        LOG_ERROR("Notification - " + message);
        client.reset();
        break;
    case Stopped:
        LOG_DEBUG("Notification - " + message);
        client.reset();
        break;
    case Error:
        // A refused handshake or bad input ends the client's connection;
        // keeping it would hold every later notification for nothing.
        LOG_DEBUG("Notification - " + message);
        client.reset();
        break;
    default:
        LOG_DEBUG("Notification - " + message);
        break;
    }
}
