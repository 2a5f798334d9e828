#pragma once

#include "switcher/switcherStream.h"

#include <memory>
#include <string>

class ClientConnectionBase;
class InterleavedMessageContainer;
class CommunicatorBase;
class ConnectionLive;
class RecordingPublisher;
class RtspSessionInfo;

// One resolved source of the switcher, held in its active and pending
// slots. Every message the switcher receives from it carries sourceName.
struct SwitcherStreamInfo {
    SwitcherStreamInfo(std::string name, std::string sourceName, int type)
        : name(std::move(name)), sourceName(std::move(sourceName)), type(type) {}

    // The stream name or the recording path.
    std::string name;
    // What the switcher's link from the source carries: the stream name of
    // a live stream; for a recording the path and a random suffix, so that
    // two plays of one file are told apart.
    std::string sourceName;
    int type = STREAM;
    // For a live stream the stream's own session (shared with its players);
    // for a recording the one its publisher fills.
    std::shared_ptr<RtspSessionInfo> description;
    // The player of a recording.
    std::shared_ptr<RecordingPublisher> publisher;
    bool isTransition = false;
    bool loop = false;
    // A recording's publisher plays the file again without a break when it
    // is appended before the current play ends. Per track (0 video, 1
    // audio): appended plays not begun yet, and the segment last seen (the
    // publisher's input counts a new one at each play).
    int queuedPlays[2] = {0, 0};
    int lastSegment[2] = {-1, -1};

    bool isLive() const { return type == STREAM; }
    // The live stream registered under sourceName; empty when it is gone.
    std::shared_ptr<ConnectionLive> getConnection() const;
    // The node that delivers the stream's messages.
    std::shared_ptr<CommunicatorBase> getSource() const;
    // The client transport of a pulled live stream.
    std::shared_ptr<ClientConnectionBase> getTransport() const;
    bool isReady() const;
    // Appends one more play of the file to a recording's publisher; false
    // for a live stream.
    bool queuePlay();
    // Follows the track's segments; true when this message of the track is
    // the first of an appended play.
    bool startsQueuedPlay(const InterleavedMessageContainer& message, int track);
};
