/*
 * Keeps the aliases by name and ends their names by lookup, removal, timeout or clearing. The add
 * methods each fill an alias and pass it to addAlias, which alone refuses taken names and arms the
 * expiry timer. An alias owns its timer and points back to the factory while that timer is armed.
 * Whoever takes an alias out of the map must therefore cut both ties, through release or, on
 * timeout, in onAliasTimeout.
 */
#include "aliases/aliasFactory.h"

#include "communication/communicatorBase.h"
#include "utils/logger.h"
#include "utils/timer.h"

#include <utility>

AliasFactory::~AliasFactory() {
    // Connections may hold aliases longer than the factory lives; clearing stops their timers and
    // resets their raw pointers to it.
    clear();
}

bool AliasFactory::addLiveAlias(const std::string& name, unsigned timeout, bool persistent,
                                const std::string& streamName, bool ownsStream, bool buffer) {
    auto alias = std::make_shared<Alias>(AliasTypeLive);
    alias->name = name;
    alias->timeout = timeout;
    alias->persistent = persistent;
    alias->streamName = streamName;
    alias->ownsStream = ownsStream;
    alias->buffer = buffer;
    return addAlias(alias);
}

bool AliasFactory::addLiveRtspAlias(const std::string& name, unsigned timeout, bool persistent,
                                    const std::string& streamName, const std::string& rtspUrl,
                                    const std::string& protocol, const std::string& proxyAddress, int proxyPort,
                                    const std::string& channel, const std::string& userId) {
    auto alias = std::make_shared<Alias>(AliasTypeLiveRtsp);
    alias->name = name;
    alias->timeout = timeout;
    alias->persistent = persistent;
    alias->streamName = streamName;
    alias->rtspUrl = rtspUrl;
    alias->protocol = protocol;
    alias->proxyAddress = proxyAddress;
    alias->proxyPort = proxyPort;
    alias->channel = channel;
    alias->userId = userId;
    // Fixed for this type, not chosen by the caller: the alias owns its stream and does not
    // buffer.
    alias->ownsStream = true;
    alias->buffer = false;
    return addAlias(alias);
}

bool AliasFactory::addRecordingAlias(const std::string& name, unsigned timeout, bool persistent,
                                     const std::string& streamName, const std::string& recordingName,
                                     const std::vector<RecordingItem>& recordings, bool realtime, double realtimeSpeed,
                                     double speed, unsigned spf, bool sendNotification, const std::string& userData) {
    auto alias = std::make_shared<Alias>(AliasTypeRecording);
    alias->name = name;
    alias->timeout = timeout;
    alias->persistent = persistent;
    alias->streamName = streamName;
    alias->recordingName = recordingName;
    alias->recordings = recordings;
    alias->playbackSpeed = PlaybackSpeed{realtime, realtimeSpeed};
    alias->speed = speed;
    alias->spf = spf;
    alias->sendNotification = sendNotification;
    alias->userData = userData;
    return addAlias(alias);
}

bool AliasFactory::addRecordingPushAlias(const std::string& name, unsigned timeout, bool persistent,
                                         const std::string& streamName, const std::string& recordingName,
                                         int64_t startTime, const std::vector<MipLevel>& mipLevels,
                                         const std::string& userId) {
    auto alias = std::make_shared<Alias>(AliasTypeRecordingPush);
    alias->name = name;
    alias->timeout = timeout;
    alias->persistent = persistent;
    alias->streamName = streamName;
    alias->recordingName = recordingName;
    alias->recordingStartTime = startTime;
    alias->mipLevels = mipLevels;
    alias->userId = userId;
    return addAlias(alias);
}

bool AliasFactory::addSwitcherAlias(const std::string& name, unsigned timeout, bool persistent,
                                    const std::string& switcherName, bool buffer) {
    auto alias = std::make_shared<Alias>(AliasTypeSwitcher);
    alias->name = name;
    alias->timeout = timeout;
    alias->persistent = persistent;
    // The switcher's name shares the streamName field; toJson reads it from there.
    alias->streamName = switcherName;
    alias->buffer = buffer;
    return addAlias(alias);
}

bool AliasFactory::addSwitcherPushAudioAlias(const std::string& name, unsigned timeout, bool persistent,
                                             const std::string& switcherName) {
    auto alias = std::make_shared<Alias>(AliasTypeSwitcherAudioPush);
    alias->name = name;
    alias->timeout = timeout;
    alias->persistent = persistent;
    alias->streamName = switcherName;
    return addAlias(alias);
}

bool AliasFactory::addAlias(const std::shared_ptr<Alias>& alias) {
    // Checked before anything is set, so a refused alias gets neither a timer nor a factory
    // pointer.
    if (!alias || aliases.count(alias->name))
        return false;
    // With a timeout of 0 no timer is made and the factory pointer stays null, as nothing will
    // ever need to call back.
    if (alias->timeout != 0) {
        const timeval timeout{static_cast<time_t>(alias->timeout), 0};
        // The timer gets only a weak reference. The alias owns the timer, so a strong one would
        // form a cycle and keep the alias alive after its name and all its users are gone.
        alias->timer =
            std::make_unique<Timer>(timeout, &AliasFactory::onAliasTimeout, std::make_shared<UserDataAliasWeak>(alias));
        alias->factory = this;
    }
    aliases.emplace(alias->name, alias);
    return true;
}

std::shared_ptr<Alias> AliasFactory::getAlias(const std::string& name) {
    auto it = aliases.find(name);
    if (it == aliases.end())
        return nullptr;
    // Copied before the erase, which destroys the map's own pointer and could otherwise end the
    // alias.
    std::shared_ptr<Alias> alias = it->second;
    // A persistent alias keeps its entry and its running timer: a lookup does not extend the
    // timeout. A second lookup of a non-persistent one returns null.
    if (!alias->persistent) {
        aliases.erase(it);
        release(*alias);
    }
    return alias;
}

bool AliasFactory::removeAlias(const std::string& name) {
    auto it = aliases.find(name);
    if (it == aliases.end())
        return false;
    // Moved out first, so that the alias outlives the erase and release still has a valid object.
    std::shared_ptr<Alias> alias = std::move(it->second);
    aliases.erase(it);
    release(*alias);
    return true;
}

void AliasFactory::clear() {
    // Swapping empties the map before any alias is released; the aliases go when this local map
    // does, unless someone else still holds them.
    AliasMap removed;
    removed.swap(aliases);
    for (auto& [name, alias] : removed)
        release(*alias);
}

void AliasFactory::release(Alias& alias) {
    // Destroying the timer cancels the pending expiry, so a connection can keep using the alias
    // without a late timeout.
    alias.timer.reset();
    alias.factory = nullptr;
}

void AliasFactory::expire(const std::shared_ptr<Alias>& alias) {
    auto it = aliases.find(alias->name);
    if (it == aliases.end() || it->second != alias)
        return;
    // The caller's shared pointer keeps the alias alive through the erase. The timer is not reset
    // here, since this runs inside that timer's own callback.
    aliases.erase(it);
}

void AliasFactory::onAliasTimeout(const std::shared_ptr<UserData>& userData) {
    auto data = std::dynamic_pointer_cast<UserDataAliasWeak>(userData);
    // Null when the user data is of another type or the alias is already gone; either way there is
    // no name left to end.
    std::shared_ptr<Alias> alias = data ? data->alias.lock() : nullptr;
    if (!alias)
        return;
    LOG_DEBUG("Alias timeout - " + alias->toString());
    // The pointer is copied and then cleared first, so an alias that connections still hold no
    // longer refers to the factory once its name has expired.
    AliasFactory* factory = alias->factory;
    alias->factory = nullptr;
    if (factory)
        factory->expire(alias);
}
