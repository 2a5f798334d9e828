#pragma once

#include "aliases/alias.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class UserData;

// The aliases of the process by name. A non-persistent alias is consumed by
// its first lookup; an alias with a timeout loses its name when it expires.
// Expiry and removal only end the name: connections that resolved the alias
// keep it. Loop thread only; kept by the server context.
class AliasFactory {
public:
    using AliasMap = std::map<std::string, std::shared_ptr<Alias>>;

    AliasFactory() = default;
    ~AliasFactory();

    AliasFactory(const AliasFactory&) = delete;
    AliasFactory& operator=(const AliasFactory&) = delete;

    // Each is false, with nothing changed, when the name is taken.
    bool addLiveAlias(const std::string& name, unsigned timeout, bool persistent, const std::string& streamName,
                      bool ownsStream, bool buffer);
    bool addLiveRtspAlias(const std::string& name, unsigned timeout, bool persistent, const std::string& streamName,
                          const std::string& rtspUrl, const std::string& protocol, const std::string& proxyAddress,
                          int proxyPort, const std::string& channel, const std::string& userId);
    bool addRecordingAlias(const std::string& name, unsigned timeout, bool persistent, const std::string& streamName,
                           const std::string& recordingName, const std::vector<RecordingItem>& recordings,
                           bool realtime, double realtimeSpeed, double speed, unsigned spf, bool sendNotification,
                           const std::string& userData);
    bool addRecordingPushAlias(const std::string& name, unsigned timeout, bool persistent,
                               const std::string& streamName, const std::string& recordingName, int64_t startTime,
                               const std::vector<MipLevel>& mipLevels, const std::string& userId);
    bool addSwitcherAlias(const std::string& name, unsigned timeout, bool persistent, const std::string& switcherName,
                          bool buffer);
    bool addSwitcherPushAudioAlias(const std::string& name, unsigned timeout, bool persistent,
                                   const std::string& switcherName);

    // Registers a made alias under its name and arms its expiry.
    bool addAlias(const std::shared_ptr<Alias>& alias);

    // Empty when the name is unknown. A non-persistent alias is consumed.
    std::shared_ptr<Alias> getAlias(const std::string& name);
    // True when an entry was removed.
    bool removeAlias(const std::string& name);
    const AliasMap& getAliases() const { return aliases; }
    void clear();

    // Expiry timer callback; the user data is a UserDataAliasWeak.
    static void onAliasTimeout(const std::shared_ptr<UserData>& userData);

private:
    // Removes the entry only while it is still this very alias, so the expiry
    // of an old alias never takes a newer one of the same name with it.
    void expire(const std::shared_ptr<Alias>& alias);
    // The alias no longer has a name here: its timer cannot fire any more.
    static void release(Alias& alias);

    AliasMap aliases;
};
