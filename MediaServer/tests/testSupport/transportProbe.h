#pragma once

#include "communication/communicatorBase.h"
#include "communication/messageContainer.h"

#include <functional>
#include <string>
#include <vector>

// What a transport under test reports: its events and the bytes it passes up.
struct RecordedEvent {
    unsigned type = 0;
    std::string message;
    bool hasError = false; // a MetadataError came with it
    int code = 0;          // its code
    std::string errorFile; // the error's source file name
};

class EventRecorder : public EventListener {
public:
    std::vector<RecordedEvent> events;
    // Runs inside onEvent, e.g. to drop the sender.
    std::function<void(const RecordedEvent&)> onEventHook;

    void onEvent(const Id&, const unsigned& type, const std::string& message,
                 const std::shared_ptr<EventMetadata>& metadata) override {
        RecordedEvent event;
        event.type = type;
        event.message = message;
        if (auto error = std::dynamic_pointer_cast<MetadataError>(metadata)) {
            event.hasError = true;
            event.code = error->code;
            if (error->error)
                event.errorFile = error->error->fileName();
        }
        events.push_back(event);
        if (onEventHook)
            onEventHook(event);
    }

    size_t count(unsigned type) const {
        size_t n = 0;
        for (const auto& e : events)
            n += e.type == type ? 1 : 0;
        return n;
    }
    const RecordedEvent* first(unsigned type) const {
        for (const auto& e : events) {
            if (e.type == type)
                return &e;
        }
        return nullptr;
    }
};

// A link target that keeps every message it is given.
class DataSink : public CommunicatorBase {
public:
    DataSink() : CommunicatorBase(0) {}
    std::vector<std::string> messages;
    std::function<void(const std::string&)> onMessageHook;

    std::string joined() const {
        std::string all;
        for (const auto& m : messages)
            all += m;
        return all;
    }

protected:
    void onMessage(const MessageContainer& message, const std::shared_ptr<UserData>&) override {
        messages.push_back(message.data);
        if (onMessageHook)
            onMessageHook(message.data);
    }
};
