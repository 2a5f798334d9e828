// The output's worker: takes the waiting configuration values, tears down on
// the media server what a change made stale, and in each reconciliation pass
// re-creates whatever the media server lacks. A failed pass clears the media
// server so that the next one rebuilds everything from the configuration.
#include "output/output.h"

#include "output/msCommunicator.h"
#include "runtime/http.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

// A monotonic clock: a wall-clock step must neither stall nor hurry the
// passes.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The names of a list reply; a reply that is none fails the pass.
template <typename List>
List listed(Result<List> list) {
    if (!list)
        throw std::runtime_error(list.error());
    return std::move(list).value();
}

} // namespace

void Output::Start() {
    if (thread)
        return;
    {
        std::lock_guard lock(mutex);
        stop = false;
        started = true;
    }
    thread = std::make_shared<std::thread>([this] { workerLoop(); });
}

void Output::Stop() {
    bool clear = false;
    {
        std::lock_guard lock(mutex);
        stop = true;
        clear = started;
        started = false;
        cv.notify_all();
    }
    // Joined without the mutex: the worker takes it in every cycle.
    if (thread && thread->joinable())
        thread->join();
    thread.reset();
    // Only what this output built is cleared, and once: an output that never
    // ran must not wipe a media server it does not own.
    if (clear)
        clearMediaServer();
}

bool Output::hasPendingWork() {
    if (stop || pendingToken || pendingCloudToken || pendingSettings || pendingMasterAudio ||
        pendingSecondaryAudio || pendingStreams || pendingTrackers)
        return true;
    std::lock_guard eventsLock(trackerEventsMutex);
    return !trackerEvents.empty();
}

void Output::workerLoop() {
    // While the media server does not answer, it is asked again every
    // second rather than every 5: a restarted server is rebuilt at once.
    bool serverDown = false;
    // An audio change is kept until a pass has sent it: a cycle whose
    // server check fails must not lose it.
    bool masterChanged = false;
    bool secondaryChanged = false;
    for (;;) {
        // The thread's boundary: whatever escapes a cycle is logged and the
        // next cycle starts afresh, rather than ending the process.
        try {
            Teardown teardown;
            {
                std::unique_lock lock(mutex);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(serverDown ? 1 : 5);
                // A tracker's frame thread queues its events without the mutex
                // (it must never wait for it), so its wake-up can fall between
                // the check and the wait: while a tracker runs, the queue is
                // looked at again every 200 ms.
                for (auto now = std::chrono::steady_clock::now(); !hasPendingWork() && now < deadline;
                     now = std::chrono::steady_clock::now())
                    cv.wait_until(lock, tracker ? std::min(deadline, now + std::chrono::milliseconds(200)) : deadline);
                if (stop)
                    return;
                applyPendingChanges(teardown);
                if (pendingMasterAudio) {
                    masterChanged = masterChanged || !masterAudio || masterAudio->type != pendingMasterAudio->type ||
                                    masterAudio->recordingFilePath != pendingMasterAudio->recordingFilePath ||
                                    masterAudio->streamName != pendingMasterAudio->streamName;
                    masterAudio = std::move(pendingMasterAudio);
                    pendingMasterAudio.reset();
                }
                if (pendingSecondaryAudio) {
                    secondaryChanged =
                        secondaryChanged || !secondaryAudio || !(*secondaryAudio == *pendingSecondaryAudio);
                    secondaryAudio = std::move(pendingSecondaryAudio);
                    pendingSecondaryAudio.reset();
                }
            }
            // The media server requests of a change run without the mutex.
            removeStale(teardown);
            // The current slots are written only by this thread, so the pass
            // reads them without the mutex.
            if ((masterChanged || secondaryChanged || nowMs() - lastSyncMs > 4999) && settings && streams) {
                serverDown = !isMediaServerRunning();
                if (!serverDown) {
                    lastSyncMs = nowMs();
                    // A failed pass cleared the server: the next one sends
                    // the audio anyway, with the switcher it makes.
                    syncMediaServer(masterChanged, secondaryChanged);
                    masterChanged = false;
                    secondaryChanged = false;
                }
            }
            trackerChangeCameraCallback();
        } catch (const std::exception& error) {
            Logger::log(name + " - worker: " + error.what(), Logger::Error);
        } catch (...) {
            Logger::log(name + " - worker: unknown failure", Logger::Error);
        }
    }
}

void Output::applyPendingChanges(Teardown& teardown) {
    if (pendingToken) {
        token = std::move(pendingToken);
        pendingToken.reset();
    }
    if (pendingCloudToken) {
        cloudToken = std::move(pendingCloudToken);
        pendingCloudToken.reset();
    }
    if (pendingSettings) {
        if (settings) {
            const GlobalSettings& now = *settings;
            const GlobalSettings& next = *pendingSettings;
            const bool videoChanged = now.resolution != next.resolution || now.h264Profile != next.h264Profile ||
                                      now.fps != next.fps || now.compression != next.compression ||
                                      now.govLength != next.govLength || now.bitRateLimit != next.bitRateLimit ||
                                      now.bitrateVapixParams != next.bitrateVapixParams;
            const bool audioChanged = now.sampleRate != next.sampleRate || now.channelCount != next.channelCount;
            if (videoChanged || audioChanged) {
                teardown.switcher = true;
                if (streams)
                    for (const auto& [key, stream] : *streams)
                        if (stream.channel == "av" || (stream.channel == "video" && videoChanged) ||
                            (stream.channel == "audio" && audioChanged))
                            teardown.streams.push_back(key);
            }
        }
        settings = std::move(pendingSettings);
        pendingSettings.reset();
    }
    if (pendingStreams) {
        if (streams)
            for (const auto& [key, stream] : *streams) {
                const auto next = pendingStreams->find(key);
                if ((next == pendingStreams->end() || !(next->second == stream)) &&
                    std::find(teardown.streams.begin(), teardown.streams.end(), key) == teardown.streams.end())
                    teardown.streams.push_back(key);
            }
        streams = std::move(pendingStreams);
        pendingStreams.reset();
    }
    if (pendingTrackers) {
        trackers = std::move(pendingTrackers);
        pendingTrackers.reset();
    }
    if (pendingDefaultPlaylistId) {
        defaultPlaylistId = std::move(pendingDefaultPlaylistId);
        pendingDefaultPlaylistId.reset();
    }
}

void Output::removeStale(const Teardown& teardown) {
    if (teardown.switcher)
        switcherStop();
    for (const std::string& stream : teardown.streams)
        removeStream(stream);
}

bool Output::syncMediaServer(bool masterChanged, bool secondaryChanged) {
    try {
        addStreams();
        const bool existed = switcherStart();
        if (!existed || masterChanged)
            sendMasterAudio();
        if (!existed || secondaryChanged)
            sendSecondaryAudio();
        if (!existed)
            switchDefaultPlaylist();
        registerTokenAliases();
        return true;
    } catch (const std::runtime_error& error) {
        Logger::log(name + " - " + error.what(), Logger::Error);
        clearMediaServer();
        // Whatever the pass announced is gone with the cleared server.
        announceSwitcher("SwitcherStop");
        return false;
    }
}

void Output::addStreams() {
    const std::vector<std::string> names = listed(parseStreamList(communicator->getStreamList()));
    for (const auto& [key, stream] : *streams) {
        if (std::find(names.begin(), names.end(), stream.name) != names.end())
            continue;
        std::string address;
        if (!stream.mdnsName.empty()) {
            address = lookupAddress(stream.mdnsName);
            if (address.empty()) {
                Logger::log("Cannot find IP for " + stream.mdnsName, Logger::Warning);
                continue;
            }
        }
        // A stream the media server refuses fails alone: the others and the
        // output stay up. A server that does not answer fails the pass.
        try {
            communicator->addStream(getCameraRtspUrl(stream, address), stream.name, stream.channel);
        } catch (const MsCommunicator::Refused& error) {
            Logger::log(name + " - stream " + stream.name + " refused: " + error.what(), Logger::Error);
        }
    }
}

bool Output::switcherStart() {
    const std::vector<std::string> switchers = listed(parseSwitcherList(communicator->getSwitcherList()));
    if (std::find(switchers.begin(), switchers.end(), name) != switchers.end())
        return true;
    withdrawSwitcherEvents();
    {
        std::lock_guard lock(mutex);
        stopTracker();
    }
    releaseRetiredTrackers();
    communicator->addSwitcher();
    // Announced once the switcher exists, not before.
    announceSwitcher("SwitcherStart");
    return false;
}

void Output::switcherStop() {
    try {
        withdrawSwitcherEvents();
        communicator->removeSwitcher();
        announceSwitcher("SwitcherStop");
    } catch (const std::runtime_error& error) {
        Logger::log(name + " - " + error.what(), Logger::Error);
    }
}

void Output::sendMasterAudio() {
    if (masterAudio)
        communicator->setMasterAudio(masterAudio->type, masterAudio->streamName, masterAudio->recordingFilePath);
}

void Output::sendSecondaryAudio() {
    if (secondaryAudio)
        communicator->setSecondaryAudio(secondaryAudio->type, secondaryAudio->streamName,
                                        secondaryAudio->recordingFilePath, secondaryAudio->secondaryAudioLevel,
                                        secondaryAudio->masterAudioLevel);
}

void Output::switchDefaultPlaylist() {
    std::optional<Playlist> playlist;
    {
        std::lock_guard lock(mutex);
        updatePlaylists();
        removeUnusedPlaylists();
        if (playlists.empty() || !defaultPlaylistId)
            return;
        const auto entry = playlists.find(*defaultPlaylistId);
        if (entry == playlists.end() || entry->second.empty())
            return;
        playlist = entry->second.back();
    }
    // Sent on the copy: the request must not hold the table.
    communicator->playlistSwitch(*playlist);
}

void Output::registerTokenAliases() {
    const std::string tokenText = token ? *token : std::string();
    const std::string cloudText = cloudToken ? *cloudToken : std::string();
    bool tokenFound = false;
    bool cloudFound = false;
    for (const auto& [alias, persistent] : listed(parseAliasList(communicator->getAliasList()))) {
        if (!persistent)
            continue;
        if (alias == tokenText)
            tokenFound = true;
        else if (alias == cloudText)
            cloudFound = true;
        else
            communicator->removeAlias(alias);
    }
    if (!tokenFound && !tokenText.empty())
        communicator->addSwitcherAlias(tokenText, 0, true);
    // Equal tokens are one alias: the media server refuses a second
    // registration of a name, which would fail every pass.
    if (!cloudFound && !cloudText.empty() && cloudText != tokenText)
        communicator->addSwitcherAlias(cloudText, 0, true);
}

void Output::clearMediaServer() {
    Logger::log(name + " - clear media server", Logger::Debug);
    try {
        communicator->clearAll();
    } catch (const std::runtime_error& error) {
        Logger::log(name + " - " + error.what(), Logger::Debug);
    }
}

bool Output::isMediaServerRunning() const {
    const std::string url = "http://" + Http::urlEscape(server.apiUsername) + ":" +
                            Http::urlEscape(server.apiPassword) + "@127.0.0.1:" + std::to_string(server.apiPort) +
                            "/api/check";
    return Http::get(url, "", MsCommunicator::kTimeoutSeconds, nullptr)->status == 200;
}

void Output::withdrawSwitcherEvents() {
    if (events)
        events->withdraw("switcher");
}

void Output::announceSwitcher(const std::string& type) {
    if (!events)
        return;
    // Escaped: an id is any text of the parameter, and must not break the event.
    const std::string id = defaultPlaylistId ? Utils::jsonEscape(*defaultPlaylistId) : std::string();
    events->withdraw("switcher");
    events->publish(type, "switcher", R"({"type":")" + type + R"(","default_playlist_id":")" + id + "\"}");
}
