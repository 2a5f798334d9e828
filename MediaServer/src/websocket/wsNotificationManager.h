#pragma once

#include "communication/communicatorBase.h"
#include "utils/url.h"

#include <memory>
#include <string>

class WsClient;

// Sends the media server's notifications to the main application: one JSON
// text frame per event over a WebSocket that it opens on demand. A failed
// connection is dropped; the next notification opens a new one.
class WsNotificationManager : public CommunicatorBase,
                              public EventListener,
                              public std::enable_shared_from_this<WsNotificationManager> {
public:
    explicit WsNotificationManager(const Url& url);
    ~WsNotificationManager() override;

    // data must be a JSON object; kind is inserted as it is.
    void notify(const std::string& kind, const std::string& data);
    void setEnabled(bool value) { enabled = value; }
    bool isEnabled() const { return enabled; }
    void connect();

    // Why a "notification_url" cannot be used ("" when it can, or is empty).
    // The text never holds the URL's credentials.
    static std::string checkUrl(const std::string& text);

    // The envelope {"type", "time", "data"} as it goes on the wire.
    static std::string buildMessage(const std::string& kind, int64_t timeUs, const std::string& data);

    std::shared_ptr<WsClient> getClient() const { return client; }

    void onEvent(const Id& source, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override;

private:
    Url url;
    bool enabled = true;
    std::shared_ptr<WsClient> client;
};
