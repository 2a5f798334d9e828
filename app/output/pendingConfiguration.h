#pragma once

#include "output/outputConfiguration.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The output's configuration between the setters and the worker: each new,
// fully validated value waits in a slot of its own; the worker alone takes
// the waiting values into a new current snapshot, and learns what the change
// made stale on the media server. Safe from any thread; the lock is held
// only to read or change the slots.
class PendingConfiguration {
public:
    using Clock = std::chrono::steady_clock;

    // What the media server must lose before the next pass, because the
    // values it was built from changed.
    struct Teardown {
        bool switcher = false;
        std::vector<std::string> streams;
    };
    struct Change {
        std::shared_ptr<const OutputConfiguration> configuration; // never null
        Teardown teardown;
        bool masterChanged = false;
        bool secondaryChanged = false;
    };

    PendingConfiguration();

    // Each wakes a waiting worker, but the default playlist: a new default
    // plays only when the switcher is next created.
    void setToken(std::string token);
    void setCloudToken(std::string token);
    void setSettings(OutputConfiguration::GlobalSettings settings);
    void setMasterAudio(OutputConfiguration::MasterAudio audio);
    void setSecondaryAudio(OutputConfiguration::SecondaryAudio audio);
    void setStreams(OutputConfiguration::Streams streams);
    void setTrackers(OutputConfiguration::Trackers trackers);
    void setDefaultPlaylistId(std::string id);

    // The snapshot taken last; never null.
    std::shared_ptr<const OutputConfiguration> current() const;
    // The default playlist id last set, also while it waits; none when none
    // was set.
    std::optional<std::string> defaultPlaylistId() const;
    // The waiting values become current (the worker's step).
    Change take();
    // Whether a value waits for take (the default playlist aside).
    bool waiting() const;

    // Waits until a value that wakes waits, `ready` holds or `deadline`
    // passes. `ready` is asked under the lock: it may only take locks that
    // come after it.
    void waitForChange(Clock::time_point deadline, const std::function<bool()>& ready);
    // Has a waitForChange ask `ready` again.
    void wake();

private:
    // Puts a value in its waiting slot; one that wakes has a waiting worker
    // look at once.
    template <typename Value>
    void store(std::shared_ptr<const Value> OutputConfiguration::*slot, Value value, bool wakes = true) {
        auto stored = std::make_shared<const Value>(std::move(value));
        {
            std::lock_guard lock(mutex);
            next.*slot = std::move(stored);
        }
        if (wakes)
            changed.notify_all();
    }
    // The caller holds `mutex`.
    bool anyWaiting() const;

    mutable std::mutex mutex;
    std::condition_variable changed;
    OutputConfiguration next;
    std::shared_ptr<const OutputConfiguration> configuration;
};
