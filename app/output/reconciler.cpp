#include "output/reconciler.h"

#include "output/cameraControl.h"
#include "output/msCommunicator.h"
#include "output/msReplies.h"
#include "output/playlistTable.h"
#include "output/queueOrder.h"
#include "output/trackerCoordinator.h"
#include "runtime/http.h"
#include "runtime/logger.h"
#include "runtime/msProcess.h"
#include "runtime/utilsString.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace {

// The steps of a pass that the media server may refuse, as the log names them.
const std::string kSwitcherStep = "switcher";
const std::string kMasterAudioStep = "master audio";
const std::string kSecondaryAudioStep = "secondary audio";
const std::string kDefaultPlaylistStep = "default playlist";
const std::string kQueueListStep = "playlist queue list";
const std::string kTokenAliasStep = "access token alias";
const std::string kCloudTokenAliasStep = "cloud access token alias";
const std::string kAliasRemovalStep = "stale alias removal";
const std::string kStreamStep = "stream ";

// How often the streams missing on the media server are added again between
// passes: a camera that comes back is on the server within this plus its
// connect, well inside the time its switcher waits for it, and about the
// kernel's first connect retry. A camera down for hours costs a stream list
// and an add a second (refused, or taken and dropped at its failed connect),
// on loopback.
constexpr std::chrono::seconds kReaddPeriod{1};

// The stop's clear of the media server: a server that does not answer it
// must not hold the program's stop.
constexpr std::chrono::seconds kStopClearLimit{2};

// Reads of the queue a retried default makes in one pass when operators'
// commands keep coming between its read and its switch.
constexpr int kQueueReads = 3;

// A monotonic clock: a wall-clock step must neither stall nor hurry the
// passes.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A list reply as `read` finds it; a request that failed fails as a reply
// that is no such list does.
template <typename List>
Result<List> listed(const Result<std::string>& reply, Result<List> (*read)(const std::string&)) {
    if (!reply)
        return fail(reply.error());
    return read(*reply);
}

} // namespace

Reconciler::Reconciler(std::string switcherName, const MediaServerSettings& server,
                       std::shared_ptr<const MsCommunicator> communicator, PendingConfiguration& configuration,
                       PlaylistTable& playlists, QueueOrder& order, TrackerCoordinator& trackers,
                       const CameraControl& cameras, std::shared_ptr<EventSink> events)
    : switcherName(std::move(switcherName)), server(server),
      communicator(std::make_shared<const MsCommunicator>(communicator->endingWhen(stopping))),
      clearing(std::move(communicator)),
      configuration(configuration), playlists(playlists), order(order), trackers(trackers), cameras(cameras),
      events(std::move(events)), refusals(this->switcherName + " - ") {}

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
        clearMediaServer(clearing->within(kStopClearLimit));
}

void Reconciler::run() {
    // While the media server does not answer, it is asked again every
    // second rather than every 5: a restarted server is rebuilt at once.
    bool serverDown = false;
    // An audio change is kept until a pass has sent it: a cycle whose
    // server check fails must not lose it.
    bool masterChanged = false;
    bool secondaryChanged = false;
    // A cycle that failed: the next waits its cadence, whatever it left
    // set, rather than failing again at once.
    bool failed = false;
    for (;;) {
        // The thread's boundary: whatever escapes a cycle is logged and the
        // next cycle starts afresh, rather than ending the process.
        try {
            const auto now = std::chrono::steady_clock::now();
            auto deadline = now + std::chrono::seconds(serverDown ? 1 : 5);
            if (streamsMissing && !serverDown) {
                // The next re-add, or the pass if it comes first.
                const std::chrono::steady_clock::time_point passDue{std::chrono::milliseconds(lastSyncMs + 5000)};
                deadline = now + kReaddPeriod;
                if (passDue > now && passDue < deadline)
                    deadline = passDue;
            }
            // A tracker's camera change, and a stream that stopped on the
            // media server, wake the worker too; the latter not while the
            // server is down: the pass asks for it every second, and adds
            // what is missing once it answers.
            const bool wakeable = !failed;
            failed = false;
            configuration.waitForChange(deadline, [&] {
                return stopping || (wakeable && (trackers.queuedEvents() != 0 || (!serverDown && readdDue.load())));
            });
            if (stopping)
                return;
            const PendingConfiguration::Change change = configuration.take();
            masterChanged = masterChanged || change.masterChanged;
            secondaryChanged = secondaryChanged || change.secondaryChanged;
            const OutputConfiguration& current = *change.configuration;
            // The media server requests of a change run without a lock.
            removeStale(change.teardown, current);
            const bool configured = current.settings && current.streams;
            // Settled by whichever branch runs: a flag left set would end
            // every wait at once.
            const bool readd = readdDue.exchange(false);
            if ((masterChanged || secondaryChanged || nowMs() - lastSyncMs > 4999) && configured) {
                // The pass adds what is missing, once the server answers.
                serverDown = !isMediaServerRunning();
                if (!serverDown) {
                    lastSyncMs = nowMs();
                    // A failed pass cleared the server: the next one sends
                    // the audio anyway, with the switcher it makes.
                    if (!syncMediaServer(current, masterChanged, secondaryChanged))
                        streamsMissing = false;
                    masterChanged = false;
                    secondaryChanged = false;
                }
            } else if ((readd || streamsMissing) && configured && !serverDown) {
                readdMissing(current);
            }
            trackers.step(current);
        } catch (const std::exception& error) {
            failed = true;
            Logger::log(switcherName + " - worker: " + error.what(), Logger::Error);
        } catch (...) {
            failed = true;
            Logger::log(switcherName + " - worker: unknown failure", Logger::Error);
        }
    }
}

void Reconciler::removeStale(const PendingConfiguration::Teardown& teardown, const OutputConfiguration& configuration) {
    if (teardown.switcher)
        switcherStop(configuration);
    for (const std::string& stream : teardown.streams)
        removeStream(stream);
}

bool Reconciler::syncMediaServer(const OutputConfiguration& configuration, bool masterChanged, bool secondaryChanged) {
    const Result<void> synced = sendPass(configuration, masterChanged, secondaryChanged);
    if (synced)
        return true;
    // Ended by the stop, which clears the server itself.
    if (stopping)
        return false;
    Logger::log(switcherName + " - " + synced.error(), Logger::Error);
    clearMediaServer(*communicator);
    // Whatever the pass announced is gone with the cleared server.
    announceSwitcher("SwitcherStop", configuration);
    return false;
}

Result<void> Reconciler::sendPass(const OutputConfiguration& configuration, bool masterChanged, bool secondaryChanged) {
    // The first request that gets no answer ends the pass; a refused one
    // ends only its own step.
    if (Result<void> added = addStreams(configuration, false); !added)
        return added;
    // Counted before the switcher can exist: an operator's playlist sent to
    // a switcher this pass makes must not be replaced by its default.
    const uint64_t choicesBeforeCreation = order.choices();
    const Result<bool> existed = switcherStart(configuration);
    if (!existed) {
        if (!MsCommunicator::refused(existed))
            return fail(existed.error());
        // Without a switcher its audio, playlist and aliases cannot be set;
        // the next pass tries to create it again. Web clients learn of it
        // when the refusal starts, as the log does; the kept announcement
        // serves those that connect later.
        const bool announced = refusals.isRefused(kSwitcherStep);
        refusals.refused(kSwitcherStep, existed.error());
        if (!announced)
            announceSwitcher("SwitcherStop", configuration);
        return {};
    }
    refusals.accepted(kSwitcherStep);
    const bool created = !*existed;
    // A refused audio setting is sent again each pass until it goes through.
    if (created || masterChanged || refusals.isRefused(kMasterAudioStep))
        if (Result<void> sent = settle(kMasterAudioStep, sendMasterAudio(configuration)); !sent)
            return sent;
    if (created || secondaryChanged || refusals.isRefused(kSecondaryAudioStep))
        if (Result<void> sent = settle(kSecondaryAudioStep, sendSecondaryAudio(configuration)); !sent)
            return sent;
    if (created)
        defaultPlaylistDue = choicesBeforeCreation;
    if (defaultPlaylistDue && (*defaultPlaylistDue != order.choices() || playlists.plays())) {
        // An operator's playlist plays now, or the server reported an item
        // that started: the default must not replace it.
        defaultPlaylistDue.reset();
        refusals.forget(kDefaultPlaylistStep);
        refusals.forget(kQueueListStep);
    }
    if (defaultPlaylistDue) {
        const Result<bool> switched = switchDefaultPlaylist(configuration);
        if (!switched && !MsCommunicator::refused(switched))
            return fail(switched.error());
        if (!switched) {
            refusals.refused(kDefaultPlaylistStep, switched.error());
        } else if (*switched) {
            refusals.accepted(kDefaultPlaylistStep);
            defaultPlaylistDue.reset();
        }
        // Put off: neither taken nor refused again; a refusal stays as
        // logged.
    }
    return registerTokenAliases(configuration);
}

Result<void> Reconciler::settle(const std::string& step, const Result<void>& sent) {
    if (sent) {
        refusals.accepted(step);
        return {};
    }
    if (!MsCommunicator::refused(sent))
        return sent;
    refusals.refused(step, sent.error());
    return {};
}

Result<void> Reconciler::addStreams(const OutputConfiguration& configuration, bool quick) {
    std::set<std::string> left;
    {
        std::lock_guard lock(restartedMutex);
        // The pass adds the restarted streams; the quick re-add leaves them.
        if (quick)
            left = restarted;
        else
            restarted.clear();
    }
    const Result<std::vector<std::string>> names = listed(communicator->getStreamList(), MsReplies::streamNames);
    if (!names)
        return fail(names.error());
    streamsMissing = false;
    // A refused stream that left the configuration is not tried any more.
    for (const std::string& step : refusals.steps())
        if (step.rfind(kStreamStep, 0) == 0 && configuration.streams->count(step.substr(kStreamStep.size())) == 0)
            refusals.forget(step);
    std::erase_if(unansweredAdds,
                  [&](const auto& entry) { return configuration.streams->count(entry.first) == 0; });
    // The streams to add: those whose last add went unanswered after the
    // others, the longest unanswered first, so that every camera has its
    // turn and one whose add is slow on the server holds no other back.
    std::vector<const OutputConfiguration::LiveStream*> missing;
    for (const auto& [key, stream] : *configuration.streams) {
        if (std::find(names->begin(), names->end(), stream.name) != names->end()) {
            refusals.accepted(kStreamStep + stream.name);
            unansweredAdds.erase(stream.name);
            continue;
        }
        if (left.count(stream.name) == 0)
            missing.push_back(&stream);
    }
    const auto unansweredSince = [&](const OutputConfiguration::LiveStream* stream) {
        const auto found = unansweredAdds.find(stream->name);
        return found == unansweredAdds.end() ? INT64_MIN : found->second;
    };
    std::stable_sort(missing.begin(), missing.end(), [&](const auto* a, const auto* b) {
        return unansweredSince(a) < unansweredSince(b);
    });
    for (const OutputConfiguration::LiveStream* stream : missing) {
        if (stopping)
            return fail("the output stops");
        std::string address;
        if (!stream->mdnsName.empty()) {
            address = cameras.lookupAddress(stream->mdnsName);
            // Its address comes from the network scan, not from the camera
            // coming back: the pass tries it (and says so).
            if (address.empty()) {
                if (!quick)
                    Logger::log("Cannot find IP for " + stream->mdnsName, Logger::Warning);
                continue;
            }
        }
        // Listed again next time: an added stream may still fail to connect
        // and go.
        streamsMissing = true;
        // A stream the media server refuses fails alone: the others and the
        // output stay up. A server that does not answer fails the pass.
        const Result<void> added = communicator->addStream(
            CameraControl::rtspUrl(*configuration.settings, *stream, address), stream->name, stream->channel);
        if (!added && MsCommunicator::mayHaveBeenTaken(added) && !stopping && isMediaServerRunning()) {
            // Taken but not answered in time, by a server that answers: this
            // camera's add may be what is slow there, and it fails alone
            // rather than the pass clearing what works. One such wait a
            // call: the streams after it are added at the next re-add, in
            // about a second.
            refusals.refused(kStreamStep + stream->name, "no answer in time");
            unansweredAdds[stream->name] = nowMs();
            return {};
        }
        unansweredAdds.erase(stream->name);
        if (Result<void> settled = settle(kStreamStep + stream->name, added); !settled)
            return settled;
    }
    return {};
}

void Reconciler::readdMissing(const OutputConfiguration& configuration) {
    // No answer: the pass finds out whether the server is down, and clears
    // it if so.
    if (const Result<void> added = addStreams(configuration, true); !added)
        Logger::log(switcherName + " - stream re-add: " + added.error(), Logger::Debug);
}

Result<bool> Reconciler::switcherStart(const OutputConfiguration& configuration) {
    const Result<std::vector<std::string>> switchers =
        listed(communicator->getSwitcherList(), MsReplies::switcherNames);
    if (!switchers)
        return fail(switchers.error());
    if (std::find(switchers->begin(), switchers->end(), switcherName) != switchers->end())
        return true;
    // A creation refused before left "SwitcherStop" for the clients: it
    // stays true until a creation succeeds.
    if (!refusals.isRefused(kSwitcherStep))
        withdrawSwitcherEvents();
    // The table first: from now on a late report of the replaced switcher
    // is known as one, and any that was taken before cannot start a tracker
    // once the coordinator knows of the new switcher.
    trackers.onSwitcherCreated(playlists.onSwitcherCreated());
    if (const Result<void> added = communicator->addSwitcher(); !added)
        return fail(added.error(), added.code());
    // Announced once the switcher exists, not before.
    announceSwitcher("SwitcherStart", configuration);
    return false;
}

void Reconciler::switcherStop(const OutputConfiguration& configuration) {
    // A switcher whose creation was refused is not there: the "SwitcherStop"
    // kept for the clients stays true.
    const bool creationRefused = refusals.isRefused(kSwitcherStep);
    if (!creationRefused)
        withdrawSwitcherEvents();
    const Result<void> removed = communicator->removeSwitcher();
    if (!removed) {
        const bool absent = creationRefused && MsCommunicator::refused(removed);
        Logger::log(switcherName + " - " + removed.error(), absent ? Logger::Debug : Logger::Error);
        return;
    }
    announceSwitcher("SwitcherStop", configuration);
}

Result<void> Reconciler::sendMasterAudio(const OutputConfiguration& configuration) {
    if (const auto& masterAudio = configuration.masterAudio)
        return communicator->setMasterAudio(masterAudio->type, masterAudio->streamName, masterAudio->recordingFilePath);
    return {};
}

Result<void> Reconciler::sendSecondaryAudio(const OutputConfiguration& configuration) {
    if (const auto& secondaryAudio = configuration.secondaryAudio)
        return communicator->setSecondaryAudio(secondaryAudio->type, secondaryAudio->streamName,
                                               secondaryAudio->recordingFilePath, secondaryAudio->secondaryAudioLevel,
                                               secondaryAudio->masterAudioLevel);
    return {};
}

Result<bool> Reconciler::switchDefaultPlaylist(const OutputConfiguration& configuration) {
    playlists.update();
    playlists.removeUnused();
    if (!configuration.defaultPlaylistId)
        return true;
    // Sent on a copy: the request must not hold the table.
    std::optional<PlaylistTable::Request> request = playlists.request(*configuration.defaultPlaylistId);
    if (!request)
        return true;
    // What an operator queued while the default was refused stays behind
    // it: the switch replaces the queue, which is pushed again after it. An
    // operator's command between the read and the switch makes the read
    // stale: it is read again. From the switch to the last push the
    // operator's commands wait (QueueOrder), so none is lost, undone or put
    // ahead of the queue it came after.
    for (int read = 0; read < kQueueReads; ++read) {
        // An operator's choice made meanwhile wins.
        if (*defaultPlaylistDue != order.choices())
            return false;
        const std::optional<uint64_t> changes = order.quiet();
        if (!changes)
            return false;
        Result<std::optional<std::vector<PlaylistTable::Request>>> queued = readQueue();
        if (!queued)
            return fail(queued.error());
        // Switching now would drop the queue: tried again next pass.
        if (!*queued)
            return false;
        // The choices again, with the changes: a switch that ended after
        // the check above is among the changes `quiet` gave.
        if (!order.beginRestore(*changes, *defaultPlaylistDue))
            continue;
        const std::shared_ptr<void> ends(nullptr, [this](void*) { order.endRestore(); });
        const Result<void> restored = restore(*request, **queued);
        if (!restored)
            return fail(restored.error(), restored.code());
        return true;
    }
    return false;
}

Result<std::optional<std::vector<PlaylistTable::Request>>> Reconciler::readQueue() {
    const Result<std::string> listed = communicator->playlistQueueList();
    if (!listed && !MsCommunicator::refused(listed))
        return fail(listed.error());
    std::string fault = listed ? std::string() : listed.error();
    std::vector<PlaylistTable::Request> queued;
    if (listed) {
        if (const auto names = MsReplies::playlistQueueNames(*listed)) {
            for (const std::string& name : *names) {
                std::optional<PlaylistTable::Request> version = playlists.requestVersion(name);
                if (!version) {
                    fault = "the queue holds " + name + ", which cannot be pushed again";
                    break;
                }
                queued.push_back(std::move(*version));
            }
        } else {
            fault = "invalid media server response: Missing attribute, invalid type or JSON parse error";
        }
    }
    if (!fault.empty()) {
        refusals.refused(kQueueListStep, fault);
        return std::optional<std::vector<PlaylistTable::Request>>();
    }
    refusals.accepted(kQueueListStep);
    return std::optional<std::vector<PlaylistTable::Request>>(std::move(queued));
}

Result<void> Reconciler::restore(PlaylistTable::Request& playlist, std::vector<PlaylistTable::Request>& queued) {
    const Result<void> switched = communicator->playlistSwitch(playlist.playlist());
    playlist.finish(MsCommunicator::mayHaveBeenTaken(switched));
    if (!switched)
        return switched;
    for (PlaylistTable::Request& again : queued) {
        const Result<void> pushed = communicator->playlistQueuePush(again.playlist());
        again.finish(MsCommunicator::mayHaveBeenTaken(pushed));
        if (!pushed && !MsCommunicator::refused(pushed))
            return pushed;
        if (!pushed)
            Logger::log(switcherName + " - " + pushed.error(), Logger::Error);
    }
    return {};
}

Result<void> Reconciler::registerTokenAliases(const OutputConfiguration& configuration) {
    const std::string tokenText = configuration.token ? *configuration.token : std::string();
    const std::string cloudText = configuration.cloudToken ? *configuration.cloudToken : std::string();
    const Result<std::vector<std::pair<std::string, bool>>> aliases =
        listed(communicator->getAliasList(), MsReplies::aliases);
    if (!aliases)
        return fail(aliases.error());
    bool tokenFound = false;
    bool cloudFound = false;
    // One refused removal (an alias that went meanwhile) leaves the others.
    Result<void> removals;
    for (const auto& [alias, persistent] : *aliases) {
        if (!persistent)
            continue;
        if (alias == tokenText)
            tokenFound = true;
        else if (alias == cloudText)
            cloudFound = true;
        else if (Result<void> removed = communicator->removeAlias(alias); !removed) {
            if (!MsCommunicator::refused(removed))
                return removed;
            removals = removed;
        }
    }
    if (Result<void> settled = settle(kAliasRemovalStep, removals); !settled)
        return settled;
    Result<void> token;
    if (!tokenFound && !tokenText.empty())
        token = communicator->addSwitcherAlias(tokenText, 0, true);
    if (Result<void> settled = settle(kTokenAliasStep, token); !settled)
        return settled;
    // Equal tokens are one alias: the media server refuses a second
    // registration of a name.
    Result<void> cloud;
    if (!cloudFound && !cloudText.empty() && cloudText != tokenText)
        cloud = communicator->addSwitcherAlias(cloudText, 0, true);
    return settle(kCloudTokenAliasStep, cloud);
}

void Reconciler::clearMediaServer(const MsCommunicator& client) {
    Logger::log(switcherName + " - clear media server", Logger::Debug);
    if (const Result<void> cleared = client.clearAll(); !cleared)
        Logger::log(switcherName + " - " + cleared.error(), Logger::Debug);
}

void Reconciler::readdSoon() {
    readdDue = true;
    configuration.wake();
}

void Reconciler::removeStream(const std::string& streamName) {
    {
        std::lock_guard lock(restartedMutex);
        restarted.insert(streamName);
    }
    if (const Result<void> removed = communicator->removeStream(streamName); !removed)
        Logger::log(switcherName + " - " + removed.error(), Logger::Warning);
}

bool Reconciler::isMediaServerRunning() const {
    // Not up yet, or another process holds its port (which its start said).
    if (!mediaServerReachable(server.apiPort))
        return false;
    const std::string url = "http://" + Http::urlEscape(server.apiUsername) + ":" +
                            Http::urlEscape(server.apiPassword) + "@127.0.0.1:" + std::to_string(server.apiPort) +
                            "/api/check";
    // A refusal of a server that is starting is expected, not a warning.
    const Logger::LogLevel failureLevel = mediaServerStarting(server) ? Logger::Debug : Logger::Warning;
    if (Http::check(url, MsCommunicator::kTimeoutSeconds, failureLevel,
                    [this](CURL* handle) { Http::endWhenSet(handle, stopping); })
            ->status != 200)
        return false;
    mediaServerAnswered(server);
    return true;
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
