/*
 * Sorts a process number into one of four cases by its /proc folder; processRuns() and
 * processGone() each accept just the cases that prove their answer. Both return false for Unread
 * and for numbers of 0 or below, so one is not the negation of the other.
 */
#include "testSupport/processRuns.h"

#include "runtime/groupedChildWatcher.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// What /proc says of `pid`: nothing when it has no such process, else
// whether it runs; "cannot tell" when its stat line is there but unread.
enum class Seen { Gone, Runs, Ended, Unread };

Seen seen(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream file(folder + "/stat");
    if (!file) {
        std::error_code error;
        // A folder without a readable stat, or a failed look at the folder, proves nothing; Gone
        // needs a look that succeeded and found no folder.
        return std::filesystem::exists(folder, error) || error ? Seen::Unread : Seen::Gone;
    }
    std::ostringstream text;
    text << file.rdbuf();
    GroupedChildWatcher::ProcStat stat;
    // The process can vanish between opening and reading its stat, which leaves the text empty and
    // the folder missing.
    if (!GroupedChildWatcher::parseProcStat(text.str().c_str(), stat))
        return text.str().empty() && !std::filesystem::exists(folder) ? Seen::Gone : Seen::Unread;
    if (stat.state == 'X')
        return Seen::Ended;
    if (stat.state != 'Z')
        return Seen::Runs;
    std::error_code error;
    // The task folder has one entry per thread, and the zombie first thread still counts as one.
    // Two entries therefore mean that another thread is left.
    const auto threads = std::distance(std::filesystem::directory_iterator(folder + "/task", error),
                                       std::filesystem::directory_iterator());
    if (error)
        return std::filesystem::exists(folder) ? Seen::Unread : Seen::Gone;
    return threads > 1 ? Seen::Runs : Seen::Ended;
}

} // namespace

bool processRuns(pid_t pid) {
    return pid > 0 && seen(pid) == Seen::Runs;
}

bool processGone(pid_t pid) {
    if (pid <= 0)
        return false;
    const Seen now = seen(pid);
    return now == Seen::Gone || now == Seen::Ended;
}
