// Playlist request bodies as the control API reads them; the items kept
// must name a source, and a successful parse never leaves an empty list.
#include "http/switcherRoutes.h"
#include "switcher/switcherNotifications.h"
#include "switcher/switcherPlaylist.h"
#include "serverContext.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    ServerContext::instance().config.recordings_prefix = "/data/rec";
    auto playlist = std::make_shared<SwitcherPlaylist>();
    std::string switcher;
    const std::string error = parsePlaylist(body, switcher, *playlist);
    if (error.empty()) {
        if (playlist->items.empty() || switcher.empty() || playlist->name.empty())
            abort();
        for (const auto& item : playlist->items) {
            if (item.video.empty() && item.audio.empty())
                abort();
        }
        // Whatever the names hold, the notification data stays one JSON object.
        std::deque<std::shared_ptr<SwitcherPlaylist>> queue{playlist};
        rapidjson::Document document;
        const std::string text = playlistQueueData(switcher, queue);
        if (document.Parse(text.c_str(), text.size()).HasParseError() || !document.IsObject())
            abort();
    }
    return 0;
}
