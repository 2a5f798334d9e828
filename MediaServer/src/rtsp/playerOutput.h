#pragma once

#include "communication/messageContainer.h"
#include "rtsp/slowPlayerQueue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// The output side that the RTSP and the WebSocket player connections share:
// video held back while the player is behind, the bound on what it has not
// taken (past it the player is dropped), the transport's drain and close
// events, and the order of closing. Loop thread only.
class PlayerOutput {
public:
    // The player connection that owns the output.
    class Owner {
    public:
        virtual bool playerClosed() const = 0;
        // A packet held back goes out now, as the live flow would send it.
        virtual void sendHeld(const InterleavedMessageContainer& packet) = 0;
        // Ends the connection (called once): graceful lets what was written
        // go out first, otherwise the output is not waited for.
        virtual void endPlayer(const std::string& reason, bool graceful) = 0;

    protected:
        ~Owner() = default;
    };

    // name: the connection as its log lines show it. The bound is read at
    // every check, so that a change of it applies to open players too.
    PlayerOutput(Owner& owner, std::string name, const size_t& maxUnsentBytes)
        : owner(owner), name(std::move(name)), maxUnsentBytes(maxUnsentBytes) {}

    PlayerOutput(const PlayerOutput&) = delete;
    PlayerOutput& operator=(const PlayerOutput&) = delete;

    // The source's name for log lines; a paced source (one that sends at
    // its own pace: a live stream, a switcher) has the player's lag measured.
    void setSource(const std::string& sourceName, bool paced);

    // True when the video packet is held back because the player is behind;
    // false when it is to go out now.
    bool holdVideo(const InterleavedMessageContainer& packet, uint32_t clockRate);

    // Counts `bytes` as handed to the transport, which `write` does; a player
    // that then has more than the bound not taken is dropped.
    template <typename Write> void send(size_t bytes, Write&& write) {
        queue.addSent(bytes);
        write();
        checkUnsent();
    }

    // Held video goes out now, and the lag is measured afresh.
    void releaseHeld();

    // The transport's Closed drops the player; its OutputDrained restarts the
    // count of what was not taken and, while `playing`, releases the held
    // video. False when the event goes no further than here.
    bool onTransportEvent(unsigned type, const std::string& message, bool playing);

    // Closes once, letting what was written go out first.
    void close(const std::string& reason) { end(reason, true); }
    // Ends at once, without waiting for the output.
    void drop(const std::string& reason) { end(reason, false); }

    size_t getHeldCount() const { return queue.getHeldCount(); }
    size_t getUnsentBytes() const { return queue.getUnsentBytes(); }

private:
    void checkUnsent();
    void end(const std::string& reason, bool graceful);

    Owner& owner;
    const std::string name;
    const size_t& maxUnsentBytes;
    SlowPlayerQueue queue;
    std::string sourceName;
    bool sourcePaced = false;
};
