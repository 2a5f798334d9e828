/*
 * Keeps newly set values apart from the snapshot in use until `take` merges them. A setter
 * replaces its slot in `next`, so of two values set for one slot before a take only the later is
 * seen. `take` copies the current snapshot, moves the waiting values in and compares old with new
 * to report what became stale. A published snapshot is not altered afterwards, so a reader may
 * keep its pointer without the lock.
 */
#include "output/pendingConfiguration.h"

#include <algorithm>

PendingConfiguration::PendingConfiguration() : configuration(std::make_shared<OutputConfiguration>()) {}

void PendingConfiguration::setToken(std::string token) {
    store(&OutputConfiguration::token, std::move(token));
}

void PendingConfiguration::setCloudToken(std::string token) {
    store(&OutputConfiguration::cloudToken, std::move(token));
}

void PendingConfiguration::setSettings(OutputConfiguration::GlobalSettings settings) {
    store(&OutputConfiguration::settings, std::move(settings));
}

void PendingConfiguration::setMasterAudio(OutputConfiguration::MasterAudio audio) {
    store(&OutputConfiguration::masterAudio, std::move(audio));
}

void PendingConfiguration::setSecondaryAudio(OutputConfiguration::SecondaryAudio audio) {
    store(&OutputConfiguration::secondaryAudio, std::move(audio));
}

void PendingConfiguration::setStreams(OutputConfiguration::Streams streams) {
    store(&OutputConfiguration::streams, std::move(streams));
}

void PendingConfiguration::setTrackers(OutputConfiguration::Trackers trackers) {
    store(&OutputConfiguration::trackers, std::move(trackers));
}

void PendingConfiguration::setDefaultPlaylistId(std::string id) {
    // Stored without a wake-up; it waits until the next `take`, whatever caused that one.
    store(&OutputConfiguration::defaultPlaylistId, std::move(id), false);
}

std::shared_ptr<const OutputConfiguration> PendingConfiguration::current() const {
    std::lock_guard lock(mutex);
    return configuration;
}

std::optional<std::string> PendingConfiguration::defaultPlaylistId() const {
    std::lock_guard lock(mutex);
    // The waiting value is the newer one, so it wins over the snapshot.
    if (next.defaultPlaylistId)
        return *next.defaultPlaylistId;
    if (configuration->defaultPlaylistId)
        return *configuration->defaultPlaylistId;
    return std::nullopt;
}

bool PendingConfiguration::waiting() const {
    std::lock_guard lock(mutex);
    return anyWaiting();
}

// The default playlist id is left out: counting it would end `waitForChange` at once for a value
// that is meant to wake nobody.
bool PendingConfiguration::anyWaiting() const {
    return next.token || next.cloudToken || next.settings || next.masterAudio || next.secondaryAudio ||
           next.streams || next.trackers;
}

void PendingConfiguration::waitForChange(Clock::time_point deadline, const std::function<bool()>& ready) {
    std::unique_lock lock(mutex);
    // The condition is tested before the first wait, so a value stored earlier returns at once,
    // and again after each wake-up, so a spurious one does not end the wait.
    changed.wait_until(lock, deadline, [&] { return anyWaiting() || ready(); });
}

void PendingConfiguration::wake() {
    // Taken, so that the wake-up cannot fall between a waiter's test of
    // `ready` and its wait.
    { std::lock_guard lock(mutex); }
    changed.notify_all();
}

PendingConfiguration::Change PendingConfiguration::take() {
    std::lock_guard lock(mutex);
    Change change;
    // `anyWaiting` ignores the default playlist id, so it is tested here too. With nothing
    // waiting, the same snapshot goes back with an empty teardown.
    if (!anyWaiting() && !next.defaultPlaylistId) {
        change.configuration = configuration;
        return change;
    }
    const OutputConfiguration& now = *configuration;
    // Copies only the pointers: slots without a new value share theirs with the previous snapshot.
    auto taken = std::make_shared<OutputConfiguration>(now);
    if (next.token)
        taken->token = std::move(next.token);
    if (next.cloudToken)
        taken->cloudToken = std::move(next.cloudToken);
    if (next.settings) {
        // First settings have nothing to be compared with, so they tear nothing down.
        if (now.settings) {
            const OutputConfiguration::GlobalSettings& was = *now.settings;
            const OutputConfiguration::GlobalSettings& is = *next.settings;
            const bool videoChanged = was.resolution != is.resolution || was.h264Profile != is.h264Profile ||
                                      was.fps != is.fps || was.compression != is.compression ||
                                      was.govLength != is.govLength || was.bitRateLimit != is.bitRateLimit ||
                                      was.bitrateVapixParams != is.bitrateVapixParams;
            const bool audioChanged = was.sampleRate != is.sampleRate || was.channelCount != is.channelCount;
            // Either kind of change drops the switcher, but streams go by channel: fps from 25 to
            // 30 lists "video" and "av" streams and spares "audio" ones.
            if (videoChanged || audioChanged) {
                change.teardown.switcher = true;
                if (now.streams)
                    for (const auto& [key, stream] : *now.streams)
                        if (stream.channel == "av" || (stream.channel == "video" && videoChanged) ||
                            (stream.channel == "audio" && audioChanged))
                            change.teardown.streams.push_back(key);
            }
        }
        taken->settings = std::move(next.settings);
    }
    if (next.streams) {
        std::vector<std::string>& stale = change.teardown.streams;
        if (now.streams)
            for (const auto& [key, stream] : *now.streams) {
                const auto found = next.streams->find(key);
                // Lists a key that is gone or whose stream differs; a key found only in the new
                // streams is not listed. The search keeps out keys the settings change has already
                // added.
                if ((found == next.streams->end() || !(found->second == stream)) &&
                    std::find(stale.begin(), stale.end(), key) == stale.end())
                    stale.push_back(key);
            }
        taken->streams = std::move(next.streams);
    }
    if (next.trackers)
        taken->trackers = std::move(next.trackers);
    if (next.defaultPlaylistId)
        taken->defaultPlaylistId = std::move(next.defaultPlaylistId);
    if (next.masterAudio) {
        const auto& was = now.masterAudio;
        const auto& is = *next.masterAudio;
        // Compared before the move below empties the slot `is` refers to.
        change.masterChanged = !was || was->type != is.type || was->recordingFilePath != is.recordingFilePath ||
                               was->streamName != is.streamName;
        taken->masterAudio = std::move(next.masterAudio);
    }
    if (next.secondaryAudio) {
        change.secondaryChanged = !now.secondaryAudio || !(*now.secondaryAudio == *next.secondaryAudio);
        taken->secondaryAudio = std::move(next.secondaryAudio);
    }
    next = OutputConfiguration();
    // Assigned before `taken` is moved from; the other order would leave the current snapshot
    // null.
    configuration = taken;
    change.configuration = std::move(taken);
    return change;
}
