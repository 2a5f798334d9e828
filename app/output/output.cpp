#include "output/output.h"

#include "output/msCommunicator.h"
#include "runtime/logger.h"
#include "runtime/utilsString.h"

namespace {

std::string streamAvailable(const std::string& streamName, bool state) {
    return R"({"type":"StreamAvailable","stream_name":")" + Utils::jsonEscape(streamName) +
           R"(","state":)" + (state ? "true" : "false") + "}";
}

// A camera parameter: a value its reader refuses is logged and changes
// nothing; an empty one is ignored without a word.
template <typename Value, typename Store>
void takeParameter(const std::string& text, Result<Value> read(const std::string&), Store store) {
    if (text.empty())
        return;
    auto value = read(text);
    if (!value) {
        Logger::log(value.error(), Logger::Error);
        return;
    }
    store(std::move(value).value());
}

// A configuration file: one its reader refuses fails with the reason and
// changes nothing; an empty one is ignored. Taking the change stores it.
template <typename Value, typename Read, typename Store>
Result<std::function<void()>> checkFile(const std::string& text, Read read, Store store) {
    if (text.empty())
        return std::function<void()>();
    Result<Value> value = read(text);
    if (!value)
        return fail(value.error());
    auto checked = std::make_shared<Value>(std::move(value).value());
    return std::function<void()>([store, checked] { store(std::move(*checked)); });
}

Result<void> taken(Result<Output::FileChange> change) {
    if (!change)
        return fail(change.error());
    change->take();
    return {};
}

} // namespace

Output::Output(const MediaServerSettings& server, std::shared_ptr<EventSink> events, AddressLookup lookup)
    : events(events), communicator(std::make_shared<MsCommunicator>(name, server)),
      cameraControl(std::move(lookup)), operations(name, server.rtspPort, communicator, table, order),
      coordinator(name, communicator, table, cameraControl, [this] { configuration.wake(); }),
      reconciler(name, server, communicator, configuration, table, order, coordinator, cameraControl,
                 this->events) {}

Output::~Output() {
    Stop();
}

void Output::Start() {
    reconciler.start();
}

void Output::Stop() {
    reconciler.stop();
}

void Output::setRtspAccessToken(const std::string& text) {
    configuration.setToken(text);
}

void Output::setRtspAccessTokenCloud(const std::string& text) {
    configuration.setCloudToken(text);
}

void Output::setSettings(const std::string& text) {
    takeParameter(text, OutputConfiguration::readSettings, [this](auto settings) {
        configuration.setSettings(std::move(settings));
    });
}

void Output::setDefaultPlaylist(const std::string& text) {
    // Taken by the worker's next cycle.
    takeParameter(text, OutputConfiguration::readDefaultPlaylist, [this](auto id) {
        if (id)
            configuration.setDefaultPlaylistId(std::move(*id));
    });
}

void Output::setMasterAudio(const std::string& text) {
    takeParameter(text, OutputConfiguration::readMasterAudio, [this](auto audio) {
        configuration.setMasterAudio(std::move(audio));
    });
}

void Output::setSecondaryAudio(const std::string& text) {
    takeParameter(text, OutputConfiguration::readSecondaryAudio, [this](auto audio) {
        configuration.setSecondaryAudio(std::move(audio));
    });
}

Result<void> Output::setStreams(const std::string& text) {
    return taken(checkStreams(text));
}

Result<void> Output::setPlaylists(const std::string& text) {
    return taken(checkPlaylists(text, false));
}

Result<void> Output::replacePlaylists(const std::string& text) {
    return taken(checkReplacedPlaylists(text));
}

Result<void> Output::setTrackers(const std::string& text) {
    return taken(checkTrackers(text));
}

Result<Output::FileChange> Output::checkStreams(const std::string& text) {
    return change(checkFile<OutputConfiguration::Streams>(text, OutputConfiguration::readStreams, [this](auto streams) {
        configuration.setStreams(std::move(streams));
    }));
}

Result<Output::FileChange> Output::checkReplacedPlaylists(const std::string& text) {
    return checkPlaylists(text, true);
}

Result<Output::FileChange> Output::checkStoredPlaylists(const std::string& text) {
    return checkPlaylists(text, false);
}

Result<Output::FileChange> Output::checkTrackers(const std::string& text) {
    return change(
        checkFile<OutputConfiguration::Trackers>(text, OutputConfiguration::readTrackers, [this](auto trackers) {
            configuration.setTrackers(std::move(trackers));
        }));
}

Result<Output::FileChange> Output::change(Result<std::function<void()>> checked) {
    if (!checked)
        return fail(checked.error());
    FileChange change;
    change.apply = std::move(checked).value();
    return change;
}

Result<Output::FileChange> Output::checkPlaylists(const std::string& text, bool keepDefaultPlayable) {
    return change(checkFile<OutputConfiguration::Playlists>(
        text,
        [this, keepDefaultPlayable](const std::string& file) -> Result<OutputConfiguration::Playlists> {
            Result<OutputConfiguration::Playlists> playlists = OutputConfiguration::readPlaylists(file, name);
            if (!playlists || !keepDefaultPlayable)
                return playlists;
            // The newest default: one still waiting for the worker counts.
            const std::optional<std::string> id = configuration.defaultPlaylistId();
            if (!id)
                return playlists;
            const auto found = playlists->find(*id);
            if (found != playlists->end() && !found->second.hasPlayableItem())
                return fail("Invalid playlist configuration (" + *id + "): the default playlist would be empty");
            return playlists;
        },
        // New versions enter the table at the next playlist operation or
        // switcher creation.
        [this](auto playlists) { table.offer(std::move(playlists)); }));
}

void Output::onInStreamStart(const std::string& streamName, unsigned width, unsigned height, const std::string& profile,
                             int sampleRate, int channelCount) {
    bool compatible = false;
    {
        const auto current = configuration.current();
        const auto& streams = current->streams;
        const auto& settings = current->settings;
        if (!streams)
            return;
        const auto found = streams->find(streamName);
        // Streams are added only after settings became current; without them
        // there is nothing to compare against.
        if (found == streams->end() || !settings)
            return;
        const std::string& channel = found->second.channel;
        const bool videoExpected = channel == "av" || channel == "video";
        const bool audioExpected = channel == "av" || channel == "audio";
        const bool videoPresent = !profile.empty() && width != 0 && height != 0;
        const bool videoMismatch = settings->resolution != std::to_string(width) + "x" + std::to_string(height) ||
                                   settings->h264Profile != profile;
        const bool audioPresent = sampleRate != 0 && channelCount != 0;
        const bool audioMismatch = sampleRate != settings->sampleRate || channelCount != settings->channelCount;
        // A medium the channel does not ask for must be absent too.
        const bool videoWrong = videoExpected ? videoMismatch || !videoPresent : videoPresent;
        const bool audioWrong = audioExpected ? audioMismatch || !audioPresent : audioPresent;
        compatible = !videoWrong && !audioWrong;
    }
    if (!compatible) {
        Logger::log(name + " - incompatible stream found and restarted, stream name: " + streamName,
                    Logger::Warning);
        // Without a lock: the request may wait for the media server. The
        // next pass adds it again with the URL of the current settings.
        reconciler.removeStream(streamName);
        return;
    }
    if (events)
        events->publish("StreamAvailable", streamName, streamAvailable(streamName, true));
}

void Output::onInStreamStop(const std::string& streamName) {
    const auto streams = configuration.current()->streams;
    if (!streams)
        return;
    // Its camera may come back at any moment: the stream is added again at
    // once, then about every second.
    if (streams->count(streamName) != 0)
        reconciler.readdSoon();
    if (!events)
        return;
    if (streams->count(streamName) != 0)
        events->publish("StreamAvailable", streamName, streamAvailable(streamName, false));
    else
        events->withdraw(streamName);
}

void Output::onStreamSwitch(const std::string& serverName, int index) {
    // The media server's notifications name a switcher only by its name,
    // which the next one shares; each switcher gets versions of its own: a
    // late report of a replaced one moves no camera and starts no tracker.
    const std::optional<uint64_t> switcher = table.onItemSwitch(serverName);
    if (!switcher)
        return;
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = itemHook;
    }
    if (hook)
        hook();
    const auto current = configuration.current();
    const auto playlist = table.version(serverName);
    // The tracker is started and stopped for this switcher only: one made
    // since (the report then came late) keeps its own.
    if (!playlist || index < 0 || static_cast<std::size_t>(index) >= playlist->getItems().size()) {
        coordinator.stop(switcher);
        return;
    }
    const PlaylistItem item = playlist->getItems()[static_cast<std::size_t>(index)];
    const PlaylistStream& video = *item.getVideo();
    const PlaylistStream& audio = *item.getAudio();
    if (video.getType() == PlaylistStream::kTracker || audio.getType() == PlaylistStream::kTracker) {
        coordinator.start(*current, video.getType() == PlaylistStream::kTracker ? video.getName() : audio.getName(),
                          switcher);
        return;
    }
    if (video.getType() == PlaylistStream::kLive) {
        // The name is the more specific choice when both are given.
        if (!item.getPtzPresetPosName().empty())
            cameraControl.gotoPresetName(current->streams.get(), video.getName(), item.getPtzPresetPosName());
        else if (item.getPtzPresetPosNo() != 0)
            cameraControl.gotoPresetNo(current->streams.get(), video.getName(), item.getPtzPresetPosNo());
    }
    coordinator.stop(switcher);
}

void Output::onItemAcceptedForTest(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    itemHook = std::move(hook);
}

void Output::onPlaylistSwitch(const std::string& switcherName, const std::string& serverName) {
    if (switcherName == name)
        table.onPlaylistSwitch(serverName);
}

void Output::onPlaylistQueueChange(const std::string& switcherName, const std::vector<std::string>& serverNames) {
    if (switcherName == name)
        table.onPlaylistQueueChange(serverNames);
}
