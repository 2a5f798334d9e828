#pragma once

#include "runtime/result.h"

#include <memory>
#include <string>

class MsCommunicator;
class PlaylistTable;
class QueueOrder;

// The output's operations of the web API: playlist switch and queue, and
// the one-time aliases to play the output or push audio to it. Each gives a
// JSON text or empty data, or fails with the reason (logged as an error
// when it came from the media server); none throws. The playlist to send is
// copied from the table and sent without its lock: a media server that does
// not answer holds up only the caller. The playlist commands go in the
// order QueueOrder keeps with the worker's restore of the queue. Safe from
// any thread.
class OutputOperations {
public:
    // `rtspPort`: where the media server serves the output to players.
    OutputOperations(std::string switcherName, int rtspPort, std::shared_ptr<const MsCommunicator> communicator,
                     PlaylistTable& playlists, QueueOrder& order);

    Result<std::string> playlistSwitch(const std::string& id);
    Result<std::string> playlistQueuePush(const std::string& id);
    Result<std::string> playlistQueueClear();
    Result<std::string> playlistQueueList();
    Result<std::string> playlistQueuePlayNext();
    // A one-time switcher alias (300 s) and how to play the output through it.
    Result<std::string> getOutputInfo();
    // A one-time audio-push alias (300 s) and how to push audio through it.
    Result<std::string> getAudioPushInfo();

private:
    // Logs "<switcher> - <what>" as an error and fails with it.
    Failure failed(const std::string& what) const;
    // Empty data for a request that went through, else failed.
    Result<std::string> sent(const Result<void>& request) const;
    Result<std::string> aliasInfo(bool audioPush);
    // The operator's command `what` sent by `send` with a client bound to the
    // command's time; it fails when a restore of the queue outlasts it.
    template <typename Send> Result<std::string> command(const std::string& what, Send send);

    const std::string switcherName;
    const int rtspPort;
    const std::shared_ptr<const MsCommunicator> communicator;
    PlaylistTable& playlists;
    QueueOrder& order;
};
