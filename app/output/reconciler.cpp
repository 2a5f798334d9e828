#include "output/reconciler.h"

#include "output/cameraControl.h"
#include "output/msCommunicator.h"
#include "output/msReplies.h"
#include "output/playlistTable.h"
#include "output/trackerCoordinator.h"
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

Reconciler::Reconciler(std::string switcherName, const MediaServerSettings& server,
                       std::shared_ptr<const MsCommunicator> communicator, PendingConfiguration& configuration,
                       PlaylistTable& playlists, TrackerCoordinator& trackers, const CameraControl& cameras,
                       std::shared_ptr<EventSink> events)
    : switcherName(std::move(switcherName)), server(server), communicator(std::move(communicator)),
      configuration(configuration), playlists(playlists), trackers(trackers), cameras(cameras),
      events(std::move(events)) {}

Reconciler::~Reconciler() {
    stop();
}

void Reconciler::start() {
    if (thread)
        return;
    stopping = false;
    started = true;
    thread = std::make_unique<std::thread>([this] { run(); });
}

void Reconciler::stop() {
    stopping = true;
    configuration.wake();
    const bool clear = started;
    started = false;
    // Joined without a lock: the worker takes the configuration's in every
    // cycle.
    if (thread && thread->joinable())
        thread->join();
    thread.reset();
    // Only what this output built is cleared, and once: an output that never
    // ran must not wipe a media server it does not own.
    if (clear)
        clearMediaServer();
}

void Reconciler::run() {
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
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(serverDown ? 1 : 5);
            // A tracker's camera change wakes the worker too.
            configuration.waitForChange(deadline, [this] { return stopping || trackers.queuedEvents() != 0; });
            if (stopping)
                return;
            const PendingConfiguration::Change change = configuration.take();
            masterChanged = masterChanged || change.masterChanged;
            secondaryChanged = secondaryChanged || change.secondaryChanged;
            const OutputConfiguration& current = *change.configuration;
            // The media server requests of a change run without a lock.
            removeStale(change.teardown, current);
            if ((masterChanged || secondaryChanged || nowMs() - lastSyncMs > 4999) && current.settings &&
                current.streams) {
                serverDown = !isMediaServerRunning();
                if (!serverDown) {
                    lastSyncMs = nowMs();
                    // A failed pass cleared the server: the next one sends
                    // the audio anyway, with the switcher it makes.
                    syncMediaServer(current, masterChanged, secondaryChanged);
                    masterChanged = false;
                    secondaryChanged = false;
                }
            }
            trackers.step(current);
        } catch (const std::exception& error) {
            Logger::log(switcherName + " - worker: " + error.what(), Logger::Error);
        } catch (...) {
            Logger::log(switcherName + " - worker: unknown failure", Logger::Error);
        }
    }
}

void Reconciler::removeStale(const PendingConfiguration::Teardown& teardown,
                             const OutputConfiguration& configuration) {
    if (teardown.switcher)
        switcherStop(configuration);
    for (const std::string& stream : teardown.streams)
        removeStream(stream);
}

bool Reconciler::syncMediaServer(const OutputConfiguration& configuration, bool masterChanged,
                                 bool secondaryChanged) {
    try {
        addStreams(configuration);
        const bool existed = switcherStart(configuration);
        if (!existed || masterChanged)
            sendMasterAudio(configuration);
        if (!existed || secondaryChanged)
            sendSecondaryAudio(configuration);
        if (!existed)
            switchDefaultPlaylist(configuration);
        registerTokenAliases(configuration);
        return true;
    } catch (const std::runtime_error& error) {
        Logger::log(switcherName + " - " + error.what(), Logger::Error);
        clearMediaServer();
        // Whatever the pass announced is gone with the cleared server.
        announceSwitcher("SwitcherStop", configuration);
        return false;
    }
}

void Reconciler::addStreams(const OutputConfiguration& configuration) {
    const std::vector<std::string> names = listed(MsReplies::streamNames(communicator->getStreamList()));
    for (const auto& [key, stream] : *configuration.streams) {
        if (std::find(names.begin(), names.end(), stream.name) != names.end())
            continue;
        std::string address;
        if (!stream.mdnsName.empty()) {
            address = cameras.lookupAddress(stream.mdnsName);
            if (address.empty()) {
                Logger::log("Cannot find IP for " + stream.mdnsName, Logger::Warning);
                continue;
            }
        }
        // A stream the media server refuses fails alone: the others and the
        // output stay up. A server that does not answer fails the pass.
        try {
            communicator->addStream(CameraControl::rtspUrl(*configuration.settings, stream, address), stream.name,
                                    stream.channel);
        } catch (const MsCommunicator::Refused& error) {
            Logger::log(switcherName + " - stream " + stream.name + " refused: " + error.what(), Logger::Error);
        }
    }
}

bool Reconciler::switcherStart(const OutputConfiguration& configuration) {
    const std::vector<std::string> switchers = listed(MsReplies::switcherNames(communicator->getSwitcherList()));
    if (std::find(switchers.begin(), switchers.end(), switcherName) != switchers.end())
        return true;
    withdrawSwitcherEvents();
    trackers.stop();
    communicator->addSwitcher();
    // Announced once the switcher exists, not before.
    announceSwitcher("SwitcherStart", configuration);
    return false;
}

void Reconciler::switcherStop(const OutputConfiguration& configuration) {
    try {
        withdrawSwitcherEvents();
        communicator->removeSwitcher();
        announceSwitcher("SwitcherStop", configuration);
    } catch (const std::runtime_error& error) {
        Logger::log(switcherName + " - " + error.what(), Logger::Error);
    }
}

void Reconciler::sendMasterAudio(const OutputConfiguration& configuration) {
    if (const auto& masterAudio = configuration.masterAudio)
        communicator->setMasterAudio(masterAudio->type, masterAudio->streamName, masterAudio->recordingFilePath);
}

void Reconciler::sendSecondaryAudio(const OutputConfiguration& configuration) {
    if (const auto& secondaryAudio = configuration.secondaryAudio)
        communicator->setSecondaryAudio(secondaryAudio->type, secondaryAudio->streamName,
                                        secondaryAudio->recordingFilePath, secondaryAudio->secondaryAudioLevel,
                                        secondaryAudio->masterAudioLevel);
}

void Reconciler::switchDefaultPlaylist(const OutputConfiguration& configuration) {
    playlists.update();
    playlists.removeUnused();
    if (!configuration.defaultPlaylistId)
        return;
    // Sent on a copy: the request must not hold the table.
    if (const std::optional<Playlist> playlist = playlists.newest(*configuration.defaultPlaylistId))
        communicator->playlistSwitch(*playlist);
}

void Reconciler::registerTokenAliases(const OutputConfiguration& configuration) {
    const std::string tokenText = configuration.token ? *configuration.token : std::string();
    const std::string cloudText = configuration.cloudToken ? *configuration.cloudToken : std::string();
    bool tokenFound = false;
    bool cloudFound = false;
    for (const auto& [alias, persistent] : listed(MsReplies::aliases(communicator->getAliasList()))) {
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

void Reconciler::clearMediaServer() {
    Logger::log(switcherName + " - clear media server", Logger::Debug);
    try {
        communicator->clearAll();
    } catch (const std::runtime_error& error) {
        Logger::log(switcherName + " - " + error.what(), Logger::Debug);
    }
}

void Reconciler::removeStream(const std::string& streamName) const {
    try {
        communicator->removeStream(streamName);
    } catch (const std::runtime_error& error) {
        Logger::log(switcherName + " - " + error.what(), Logger::Warning);
    }
}

bool Reconciler::isMediaServerRunning() const {
    const std::string url = "http://" + Http::urlEscape(server.apiUsername) + ":" +
                            Http::urlEscape(server.apiPassword) + "@127.0.0.1:" + std::to_string(server.apiPort) +
                            "/api/check";
    return Http::get(url, "", MsCommunicator::kTimeoutSeconds, nullptr)->status == 200;
}

void Reconciler::withdrawSwitcherEvents() {
    if (events)
        events->withdraw("switcher");
}

void Reconciler::announceSwitcher(const std::string& type, const OutputConfiguration& configuration) {
    if (!events)
        return;
    // Escaped: an id is any text of the parameter, and must not break the event.
    const std::string id =
        configuration.defaultPlaylistId ? Utils::jsonEscape(*configuration.defaultPlaylistId) : std::string();
    events->withdraw("switcher");
    events->publish(type, "switcher", R"({"type":")" + type + R"(","default_playlist_id":")" + id + "\"}");
}
