#include "testSupport/processRuns.h"

#include "runtime/groupedChildWatcher.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

bool processRuns(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream file(folder + "/stat");
    std::ostringstream text;
    text << file.rdbuf();
    GroupedChildWatcher::ProcStat stat;
    if (!GroupedChildWatcher::parseProcStat(text.str().c_str(), stat) || stat.state == 'X')
        return false;
    if (stat.state != 'Z')
        return true;
    std::error_code error;
    const auto threads = std::distance(std::filesystem::directory_iterator(folder + "/task", error),
                                       std::filesystem::directory_iterator());
    return !error && threads > 1;
}
