#include "web/clipUploads.h"

#include "runtime/utilsFile.h"

#include <map>
#include <mutex>
#include <set>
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
    std::lock_guard lock(shared.mutex);
    if (claimed) {
        abandoned = true;
        for (const std::string& recording : recordings)
            shared.wanted.erase({onSdCard, recording});
    }
    removeFiles();
}

bool writeDescription(bool onSdCard, const std::string& recording, const std::string& path,
                      const std::string& description) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    shared.forgetExpired();
    if (!shared.wanted.count({onSdCard, recording}))
        return false;
    return Utils::writeFile(path, description);
}

} // namespace ClipUploads
