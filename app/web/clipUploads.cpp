#include "web/clipUploads.h"

#include "runtime/logger.h"
#include "runtime/utilsFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>
#include <utility>

namespace ClipUploads {

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<bool, std::string>;

// Which claim wants a recording's description, and until when (time_point
// max while it is claimed).
struct Want {
    uint64_t claim = 0;
    Clock::time_point until;
};

struct Registry {
    std::mutex mutex;
    std::set<Key> claimed;
    std::map<Key, Want> wanted;
    uint64_t claims = 0;
    // Descriptions being written, outside the lock.
    std::map<Key, int> writing;
    std::condition_variable written;

    void forgetExpired() {
        const auto now = Clock::now();
        std::erase_if(wanted, [&](const auto& entry) { return entry.second.until < now; });
    }
    // Drops what claim `number` wants of `key`; a later claim's stays.
    void unwant(const Key& key, uint64_t number) {
        const auto found = wanted.find(key);
        if (found != wanted.end() && found->second.claim == number)
            wanted.erase(found);
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// A description is flushed under a name of its own in the same folder and
// renamed into place once it is known to be still wanted.
std::string landingPath(const std::string& path) {
    static std::atomic<uint64_t> landings{0};
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + ".landing_" + std::to_string(++landings);
}

// The rename into place reaches the card.
void flushFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // A file system that cannot flush a folder (EINVAL) writes its entries through anyway.
    if (::fsync(fd) != 0 && errno != EINVAL)
        Logger::log("Clip description " + path + ": its folder cannot be flushed", Logger::Warning);
    ::close(fd);
}

} // namespace

Claim::Claim(bool onSdCard, std::vector<std::string> names) : onSdCard(onSdCard), recordings(std::move(names)) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    shared.forgetExpired();
    for (const std::string& recording : recordings)
        if (shared.claimed.count({onSdCard, recording}))
            return;
    number = ++shared.claims;
    for (const std::string& recording : recordings) {
        shared.claimed.insert({onSdCard, recording});
        shared.wanted[{onSdCard, recording}] = Want{number, Clock::time_point::max()};
    }
    claimed = true;
}

Claim::~Claim() {
    if (!claimed)
        return;
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    const auto until = Clock::now() + kDescriptionGrace;
    for (const std::string& recording : recordings) {
        const Key key{onSdCard, recording};
        shared.claimed.erase(key);
        const auto found = shared.wanted.find(key);
        if (found == shared.wanted.end() || found->second.claim != number)
            continue;
        if (kept)
            found->second.until = until;
        else
            shared.wanted.erase(found);
    }
}

void Claim::abandon(const std::function<void()>& removeFiles) {
    Registry& shared = registry();
    std::unique_lock lock(shared.mutex);
    if (claimed) {
        kept = false;
        for (const std::string& recording : recordings)
            shared.unwant({onSdCard, recording}, number);
        // The upload's own thread waits, not the notifications'.
        shared.written.wait_for(lock, kWriteWait, [&] {
            return std::none_of(recordings.begin(), recordings.end(), [&](const std::string& recording) {
                return shared.writing.count({onSdCard, recording});
            });
        });
    }
    removeFiles();
}

bool wanted(bool onSdCard, const std::string& recording) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    shared.forgetExpired();
    return shared.wanted.count({onSdCard, recording}) != 0;
}

bool writeDescription(bool onSdCard, const std::string& recording, const std::string& path,
                      const std::string& description) {
    Registry& shared = registry();
    const Key key{onSdCard, recording};
    uint64_t claim = 0;
    {
        std::lock_guard lock(shared.mutex);
        shared.forgetExpired();
        const auto found = shared.wanted.find(key);
        if (found == shared.wanted.end())
            return false;
        claim = found->second.claim;
        ++shared.writing[key];
    }
    // The card's flush, without the lock: claims, abandons and the other
    // descriptions go on meanwhile.
    const std::string landing = landingPath(path);
    const bool stored = Utils::writeFile(landing, description);
    bool wantedStill = false;
    bool landed = false;
    {
        std::lock_guard lock(shared.mutex);
        if (--shared.writing[key] == 0)
            shared.writing.erase(key);
        shared.forgetExpired();
        const auto found = shared.wanted.find(key);
        // Only for the claim it was written for: one abandoned meanwhile, or
        // whose names another upload claimed since, gets nothing in place.
        wantedStill = found != shared.wanted.end() && found->second.claim == claim;
        if (stored && wantedStill)
            landed = ::rename(landing.c_str(), path.c_str()) == 0;
        // Gone before an abandon that waits for it goes on.
        if (!landed)
            ::unlink(landing.c_str());
        shared.written.notify_all();
    }
    if (wantedStill && !landed)
        Logger::log("Clip description " + path + " cannot be written", Logger::Error);
    if (landed)
        flushFolderOf(path);
    return landed;
}

} // namespace ClipUploads
