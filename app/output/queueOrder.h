#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

// The order of the operator's playlist commands (switch, queue push, clear,
// play next) and the worker's retry of a refused default playlist, which
// reads the media server's queue, switches to the default and pushes what it
// read again. The media server has no request that does this at once, so
// the two are ordered here:
// - every operator command counts as a change; the retry reads the queue
//   only while none is on its way, and goes on to its switch only when none
//   came since its read (else it reads again later);
// - from its switch to its last push the retry's restore runs alone: a
//   command that comes meanwhile waits for it, within the time a request to
//   the media server may take, and then goes after it.
// The lock is never held across a request; a command waits at most for its
// own time-out. Safe from any thread.
class QueueOrder {
public:
    using Clock = std::chrono::steady_clock;

    // The least time a request to the media server is sent with. The server
    // answers on loopback within milliseconds, but a loaded one (a switch in
    // progress, two busy cores) takes a few hundred: a request sent with
    // less would often time out after the server took it, answering the
    // operator an error for a command that was done (a push retried on that
    // error queues the playlist twice). A command with less left fails
    // without being sent, which changes nothing.
    static constexpr std::chrono::milliseconds kLeastBudget{1000};

    // An operator's command on its way to the media server: it ends when
    // destroyed. Move-only.
    class Command {
    public:
        Command(Command&& other) noexcept;
        Command& operator=(Command&&) = delete;
        ~Command();
        // What is left of the command's time for its next request; none when
        // less than kLeastBudget is left: the request is then not sent.
        std::optional<std::chrono::milliseconds> budget() const;
        // The switcher took a playlist to play at once (a switch, or the
        // next of a queue that was not empty): a refused default is not tried
        // any more.
        void chose();

    private:
        friend class QueueOrder;
        Command(QueueOrder& order, Clock::time_point deadline);
        QueueOrder* order;
        Clock::time_point deadline;
    };

    // Waits while a restore runs, at most `timeout`; none when it still runs
    // then.
    std::optional<Command> command(std::chrono::milliseconds timeout);

    // The count of changes when no command is on its way, the time to read
    // the queue; none while one is.
    std::optional<uint64_t> quiet() const;
    // Starts the restore when nothing changed since `quiet` gave `changes`
    // and the operator's choices are still `choices` (checked together: a
    // switch that ended before `quiet` is among its changes).
    bool beginRestore(uint64_t changes, uint64_t choices);
    void endRestore();

    // How often the operator had the switcher take a playlist to play.
    uint64_t choices() const;
    // Commands waiting for a restore to end.
    std::size_t waiting() const;

    // Tests: runs `hook` (on the caller's thread, no lock held) at the start
    // of every `quiet`; none ends it.
    void onQuietForTest(std::function<void()> hook);

private:
    void end();

    mutable std::mutex mutex;
    std::condition_variable restored;
    uint64_t changes = 0;
    uint64_t chosen = 0;
    std::size_t inFlight = 0;
    std::size_t waitingCommands = 0;
    bool restoring = false;
    std::function<void()> quietHook;
};
