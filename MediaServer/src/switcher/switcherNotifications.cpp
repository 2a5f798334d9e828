/*
 * Turns switcher events into JSON text and passes it to the server's notify call under an event
 * name. The text is joined by hand from small helpers: one quotes and escapes a value, one writes
 * the switcher and stream pair, one the optional playlist part. The data functions only build
 * strings from their arguments, so they can be checked without a server; the notify functions add
 * the event name and the send. No state is kept between calls.
 */
#include "switcher/switcherNotifications.h"

#include "switcher/switcherPlaylist.h"
#include "utils/stringUtils.h"
#include "serverContext.h"

namespace {

std::string quotedKeptSlash(const std::string& text) {
    return "\"" + jsonEscape(text, JsonSlash::Kept) + "\"";
}

// Gives members without the enclosing braces, so callers can put entries before or after it. The
// stream's type name becomes the key and goes in unescaped; only the values are escaped.
std::string streamEntry(const std::string& switcherName, const SwitcherStream& stream) {
    return "\"switcher_name\":" + quotedKeptSlash(switcherName) + ",\"" + stream.getTypeName() +
           "\":" + quotedKeptSlash(stream.value);
}

// The result is empty or starts with its own comma, so it can be appended straight after another
// member. A playlist named day at index 2 gives ,"playlist_name":"day","playlist_active_stream":2.
std::string playlistTail(const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex) {
    if (!playlist || itemIndex == -1)
        return "";
    return ",\"playlist_name\":" + quotedKeptSlash(playlist->name) +
           ",\"playlist_active_stream\":" + std::to_string(itemIndex);
}

} // namespace

std::string outStreamData(const std::string& switcherName, const std::string& clientName) {
    return "{\"stream_name\":" + quotedKeptSlash(switcherName) + ", \"ip\":" + quotedKeptSlash(clientName) + "}";
}

std::string playlistSwitchData(const std::string& switcherName, const std::string& playlistName) {
    return "{\"switcher_name\":" + quotedKeptSlash(switcherName) +
           ",\"playlist_name\":" + quotedKeptSlash(playlistName) + "}";
}

std::string playlistQueueData(const std::string& switcherName,
                              const std::deque<std::shared_ptr<SwitcherPlaylist>>& queue) {
    std::string names;
    for (const auto& playlist : queue) {
        // An empty string marks the first entry reliably, since even an empty name adds its two
        // quotes.
        if (!names.empty())
            names += ",";
        // A null entry is written as "" so that the later names keep their places in the queue.
        names += quotedKeptSlash(playlist ? playlist->name : "");
    }
    return "{\"switcher_name\":" + quotedKeptSlash(switcherName) + ",\"queue\":[" + names + "]}";
}

std::string streamSwitchData(const std::string& switcherName, const SwitcherStream& stream,
                             const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex,
                             std::optional<bool> master) {
    // What counts is whether the flag is present, not its value: a master of false still writes
    // master_audio and leaves the playlist out.
    std::string tail =
        master ? std::string(",\"master_audio\":") + (*master ? "true" : "false") : playlistTail(playlist, itemIndex);
    return "{" + streamEntry(switcherName, stream) + tail + "}";
}

// errorEntry goes in unescaped and a comma follows it, so it must be valid, non-empty JSON members
// without a trailing comma.
std::string streamSwitchErrorData(const std::string& errorEntry, const std::string& switcherName,
                                  const SwitcherStream& stream, const std::shared_ptr<SwitcherPlaylist>& playlist,
                                  int itemIndex, std::optional<bool> master, std::optional<bool> secondary) {
    std::string tail;
    // The flags are quoted strings here, "true" or "false", while streamSwitchData writes bare
    // booleans.
    if (master)
        tail = std::string(",\"master_audio\":\"") + (*master ? "true" : "false") + "\"";
    else if (secondary)
        tail = std::string(",\"secondary_audio\":\"") + (*secondary ? "true" : "false") + "\"";
    else
        tail = playlistTail(playlist, itemIndex);
    return "{" + errorEntry + "," + streamEntry(switcherName, stream) + tail + "}";
}

void notifyOutStreamStart(const std::string& switcherName, const std::string& clientName) {
    ServerContext::instance().notify("OutStreamStart", outStreamData(switcherName, clientName));
}

void notifyOutStreamStop(const std::string& switcherName, const std::string& clientName) {
    ServerContext::instance().notify("OutStreamStop", outStreamData(switcherName, clientName));
}

void notifyPlaylistSwitch(const std::string& switcherName, const std::string& playlistName) {
    ServerContext::instance().notify("PlaylistSwitch", playlistSwitchData(switcherName, playlistName));
}

void notifyPlaylistQueueChange(const std::string& switcherName,
                               const std::deque<std::shared_ptr<SwitcherPlaylist>>& queue) {
    ServerContext::instance().notify("PlaylistQueueChange", playlistQueueData(switcherName, queue));
}

void notifyStreamSwitch(const std::string& type, const std::string& switcherName, const SwitcherStream& stream,
                        const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex, std::optional<bool> master) {
    ServerContext::instance().notify(type, streamSwitchData(switcherName, stream, playlist, itemIndex, master));
}

void notifyStreamSwitchError(const std::string& type, const std::string& errorEntry, const std::string& switcherName,
                             const SwitcherStream& stream, const std::shared_ptr<SwitcherPlaylist>& playlist,
                             int itemIndex, std::optional<bool> master, std::optional<bool> secondary) {
    ServerContext::instance().notify(
        type, streamSwitchErrorData(errorEntry, switcherName, stream, playlist, itemIndex, master, secondary));
}
