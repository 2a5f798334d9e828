// The media server's notifications on arbitrary bytes: the envelope reader
// and every reading and rewriting of a notification's data. Each event that
// comes out must be one JSON object, as the web clients parse it.
#include "output/clipName.h"
#include "web/notificationMessage.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void requireObject(const std::optional<std::string>& event) {
    if (!event)
        return;
    rapidjson::Document document;
    document.Parse(event->c_str(), event->size());
    if (document.HasParseError() || !document.IsObject())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NotificationMessage message;
    if (!NotificationReader::read(std::string(reinterpret_cast<const char*>(data), size), message))
        return 0;
    if (!message.document.IsObject() || !message.data().IsObject())
        std::abort();
    rapidjson::Value& body = message.data();
    NotificationReader::readInStreamStart(body);
    NotificationReader::readInStreamStop(body);
    NotificationReader::readPlaylistPosition(body);
    if (const auto report = NotificationReader::readPlaylistSwitch(body); report && report->serverNames.size() != 1)
        std::abort();
    NotificationReader::readPlaylistQueue(body);
    if (const auto clip = NotificationReader::readClipRecording(body)) {
        if (!ClipName::isValid(clip->clipName))
            std::abort();
        rapidjson::Document description;
        description.Parse(clip->description.c_str(), clip->description.size());
        if (description.HasParseError() || !description.IsObject())
            std::abort();
    }
    requireObject(NotificationReader::playlistSwitchEvent(message.type, body));
    requireObject(NotificationReader::playlistQueueChangeEvent(message.type, body));
    requireObject(NotificationReader::streamSwitchEvent(message.type, body, message.document.GetAllocator()));
    return 0;
}
