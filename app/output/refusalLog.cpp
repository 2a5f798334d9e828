/*
 * Decides what to log from a map of each refused step to its last logged reason: a new entry, a
 * changed reason or an acceptance that erases one writes a line.
 */
#include "output/refusalLog.h"

#include "runtime/logger.h"

#include <utility>

RefusalLog::RefusalLog(std::string prefix) : prefix(std::move(prefix)) {}

void RefusalLog::refused(const std::string& step, const std::string& reason) {
    // An existing entry is left untouched, so its old reason is still there to compare.
    const auto [entry, added] = reasons.try_emplace(step, reason);
    if (!added) {
        if (entry->second == reason)
            return;
        entry->second = reason;
    }
    Logger::log(prefix + step + " refused: " + reason, Logger::Error);
}

void RefusalLog::accepted(const std::string& step) {
    // erase returns 0 for a step that was not refused, so ordinary successes log nothing.
    if (reasons.erase(step) != 0)
        Logger::log(prefix + step + " accepted again", Logger::Info);
}

void RefusalLog::forget(const std::string& step) {
    reasons.erase(step);
}

bool RefusalLog::isRefused(const std::string& step) const {
    return reasons.count(step) != 0;
}

std::vector<std::string> RefusalLog::steps() const {
    std::vector<std::string> names;
    for (const auto& [step, reason] : reasons)
        names.push_back(step);
    return names;
}
