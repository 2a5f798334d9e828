#pragma once

#include <memory>
#include <string>

class Alias;
class Connection;

// What a player's alias leads to, for the RTSP server connection and the
// WebSocket stream player alike.
struct AliasSource {
    enum class Outcome {
        Found,
        NotFound,     // no stream of that name (live, switcher), or no playback
        CannotCreate, // the stream of a "live_rtsp" alias could not be made; see error
        NoSource,     // the alias kind has nothing to play (pushes)
    };
    Outcome outcome = Outcome::NotFound;
    std::shared_ptr<Connection> connection;
    std::string error;
};

// The stream a player reaches through the alias: a live stream or a
// switcher by name, a new recording playback, or for "live_rtsp" a stream
// that is made (unlisted, not kept alive) for this player. Pushes to a
// recording or a switcher's audio give NoSource.
AliasSource resolveAliasSource(const Alias& alias);
