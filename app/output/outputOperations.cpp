#include "output/outputOperations.h"

#include "output/msCommunicator.h"
#include "output/msReplies.h"
#include "output/playlistTable.h"
#include "output/queueOrder.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"

namespace {

// Length of a one-time alias: as long as a SHA-256 digest in hexadecimal.
constexpr int kAliasLength = 64;
constexpr uint32_t kAliasTimeoutSeconds = 300;
const std::string kPlayerWebSocket = "ws://127.0.0.1/local/kestrova/video";

} // namespace

OutputOperations::OutputOperations(std::string switcherName, int rtspPort,
                                   std::shared_ptr<const MsCommunicator> communicator, PlaylistTable& playlists,
                                   QueueOrder& order)
    : switcherName(std::move(switcherName)), rtspPort(rtspPort), communicator(std::move(communicator)),
      playlists(playlists), order(order) {}

template <typename Send> Result<std::string> OutputOperations::command(const std::string& what, Send send) {
    std::optional<QueueOrder::Command> command =
        order.command(std::chrono::seconds(MsCommunicator::kTimeoutSeconds));
    // Waited for a restore until too little is left: not sent.
    const std::optional<std::chrono::milliseconds> budget = command ? command->budget() : std::nullopt;
    if (!budget)
        return failed(what + ": the media server did not answer in time");
    return send(*command, communicator->within(*budget));
}

Failure OutputOperations::failed(const std::string& what) const {
    Logger::log(switcherName + " - " + what, Logger::Error);
    return fail(what);
}

Result<std::string> OutputOperations::sent(const Result<void>& request) const {
    if (!request)
        return failed(request.error());
    return std::string();
}

Result<std::string> OutputOperations::playlistSwitch(const std::string& id) {
    playlists.update();
    // A playlist that left the configuration is not found any more.
    playlists.removeUnused();
    std::optional<PlaylistTable::Request> request = playlists.request(id);
    if (!request)
        return fail("Playlist " + id + " not found");
    return command("Cannot switch to playlist " + id, [&](QueueOrder::Command& command, const MsCommunicator& sender) {
        const Result<void> switched = sender.playlistSwitch(request->playlist());
        request->finish(MsCommunicator::mayHaveBeenTaken(switched));
        // One that timed out after it went out may have been taken: the
        // operator's choice may play, and a refused default must not replace
        // it. One never sent is a plain failure: the default stays due.
        if (MsCommunicator::mayHaveBeenTaken(switched))
            command.chose();
        return sent(switched);
    });
}

Result<std::string> OutputOperations::playlistQueuePush(const std::string& id) {
    playlists.update();
    std::optional<PlaylistTable::Request> request = playlists.request(id);
    if (!request)
        return fail("Playlist " + id + " not found");
    // Pruned after the request: the last version of an id that left the file
    // is sent this once, and an operator who only pushes does not grow the
    // table with every edit.
    playlists.removeUnused();
    return command("Cannot push playlist " + id + " to queue",
                   [&](QueueOrder::Command&, const MsCommunicator& sender) {
                       const Result<void> pushed = sender.playlistQueuePush(request->playlist());
                       request->finish(MsCommunicator::mayHaveBeenTaken(pushed));
                       return sent(pushed);
                   });
}

Result<std::string> OutputOperations::playlistQueueClear() {
    playlists.update();
    playlists.removeUnused();
    return command("Cannot clear playlist queue", [&](QueueOrder::Command&, const MsCommunicator& sender) {
        return sent(sender.playlistQueueClear());
    });
}

Result<std::string> OutputOperations::playlistQueueList() {
    const Result<std::string> body = communicator->playlistQueueList();
    if (!body)
        return failed(body.error());
    if (auto data = MsReplies::playlistQueueListData(*body))
        return std::move(*data);
    static const std::string invalid =
        "invalid media server response: Missing attribute, invalid type or JSON parse error";
    Logger::log(switcherName + " - " + invalid, Logger::Error);
    return fail("Cannot list playlist queue - " + invalid);
}

Result<std::string> OutputOperations::playlistQueuePlayNext() {
    playlists.update();
    playlists.removeUnused();
    return command("Cannot play next from playlist queue", [&](QueueOrder::Command& command,
                                                                 const MsCommunicator& sender) {
        // The server answers a play next on an empty queue as any other, and
        // plays nothing: its queue tells whether a playlist starts (when it
        // cannot be read, one may).
        bool takes = true;
        if (const Result<std::string> listed = sender.playlistQueueList())
            if (const auto names = MsReplies::playlistQueueNames(*listed))
                takes = !names->empty();
        // The play next has what is left of the command's time: the command
        // keeps to its own time-out, and too little left sends nothing.
        const std::optional<std::chrono::milliseconds> left = command.budget();
        if (!left)
            return Result<std::string>(
                failed("Cannot play next from playlist queue: the media server did not answer in time"));
        const Result<void> next = communicator->within(*left).playlistQueuePlayNext();
        // One that timed out may have been taken, as a switch.
        if (MsCommunicator::mayHaveBeenTaken(next) && takes)
            command.chose();
        return sent(next);
    });
}

Result<std::string> OutputOperations::aliasInfo(bool audioPush) {
    // The alias grants playback (or an audio push) to whoever holds it, so it
    // comes from the kernel's random source, not from guessable values.
    const std::string alias = Utils::randomHex(kAliasLength);
    if (alias.size() != static_cast<std::size_t>(kAliasLength))
        return failed("Cannot make an alias name: no random source");
    const Result<void> added = audioPush ? communicator->addSwitcherPushAudioAlias(alias, kAliasTimeoutSeconds, false)
                                         : communicator->addSwitcherAlias(alias, kAliasTimeoutSeconds, false);
    if (!added)
        return failed(added.error());
    const std::string initialMessage = R"({"type":"ALIAS_NAME", "data": ")" + alias + "\"}";
    std::string data = "{";
    if (!audioPush)
        data += R"("rtsp_url": "rtsp://127.0.0.1:)" + std::to_string(rtspPort) + "/" +
                alias + "\",";
    data += R"("ws": ")" + kPlayerWebSocket + R"(","ws_initial_message": ")" + Utils::jsonEscape(initialMessage) +
            "\"}";
    return data;
}

Result<std::string> OutputOperations::getOutputInfo() {
    return aliasInfo(false);
}

Result<std::string> OutputOperations::getAudioPushInfo() {
    return aliasInfo(true);
}

