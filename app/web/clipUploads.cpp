#include "web/clipUploads.h"

#include "runtime/logger.h"
#include "runtime/utilsFile.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>
#include <utility>

namespace ClipUploads {

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<bool, std::string>;

struct Registry {
    std::mutex mutex;
    std::set<Key> claimed;
    // Recordings whose descriptions are wanted: while claimed (time_point
    // max), then until the time given.
    std::map<Key, Clock::time_point> wanted;
    // Descriptions being written, outside the lock; and those of them whose
    // upload was abandoned meanwhile, which go once they land.
    std::map<Key, int> writing;
    std::set<Key> dropped;
    std::condition_variable written;

    void forgetExpired() {
        const auto now = Clock::now();
        std::erase_if(wanted, [&](const auto& entry) { return entry.second < now; });
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

Claim::Claim(bool onSdCard, std::vector<std::string> names) : onSdCard(onSdCard), recordings(std::move(names)) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    shared.forgetExpired();
    for (const std::string& recording : recordings)
        if (shared.claimed.count({onSdCard, recording}))
            return;
    for (const std::string& recording : recordings) {
        shared.claimed.insert({onSdCard, recording});
        shared.wanted[{onSdCard, recording}] = Clock::time_point::max();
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
        shared.claimed.erase({onSdCard, recording});
        if (!abandoned)
            shared.wanted[{onSdCard, recording}] = until;
    }
}

void Claim::abandon(const std::function<void()>& removeFiles) {
    Registry& shared = registry();
    std::unique_lock lock(shared.mutex);
    if (claimed) {
        abandoned = true;
        for (const std::string& recording : recordings) {
            const Key key{onSdCard, recording};
            shared.wanted.erase(key);
            if (shared.writing.count(key))
                shared.dropped.insert(key);
        }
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
    {
        std::lock_guard lock(shared.mutex);
        shared.forgetExpired();
        if (!shared.wanted.count(key))
            return false;
        ++shared.writing[key];
    }
    // The card's flush, without the lock: claims, abandons and the other
    // descriptions go on meanwhile.
    const bool stored = Utils::writeFile(path, description);
    std::lock_guard lock(shared.mutex);
    const bool abandonedMeanwhile = shared.dropped.count(key) != 0;
    if (--shared.writing[key] == 0) {
        shared.writing.erase(key);
        shared.dropped.erase(key);
    }
    shared.written.notify_all();
    if (abandonedMeanwhile) {
        // Its upload's clean-up has run or waits for this: nothing of a
        // failed upload stays.
        if (stored)
            ::unlink(path.c_str());
        return false;
    }
    if (!stored)
        Logger::log("Clip description " + path + " cannot be written", Logger::Error);
    return stored;
}

} // namespace ClipUploads
