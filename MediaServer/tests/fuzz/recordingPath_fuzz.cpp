// The recording path builder and the recordings-prefix check on arbitrary
// templates, against a scratch folder whose prefix holds links that lead out
// of it. A path the check accepts must lie inside the prefix as the kernel
// resolves it.
#include "recording/recordingFile.h"
#include "utils/logger.h"
#include "utils/pathUtils.h"
#include "serverContext.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string root;    // real path of the scratch folder
std::string realRec; // real path of the prefix
std::string prefixes[5];

void removeScratch() {
    for (const char* name : {"/rec/linkdir", "/rec/linkfile.rtp", "/rec/dangling", "/rec/loop", "/rec/sub",
                             "/rec/inner/up", "/rec/inner", "/outside/victim.rtp", "/outside", "/mount", "/rec"}) {
        const std::string path = root + name;
        if (unlink(path.c_str()) != 0)
            rmdir(path.c_str());
    }
    rmdir(root.c_str());
}

// What the kernel makes of the path: the longest leading text (cut at a "/")
// that realpath accepts, then the rest taken lexically.
std::string kernelView(const std::string& path) {
    size_t cut = path.size();
    while (true) {
        const std::string head = cut == 0 ? "/" : path.substr(0, cut);
        char resolved[PATH_MAX];
        if (realpath(head.c_str(), resolved))
            return RecordingFile::NormalizePath("/", std::string(resolved) + "/" + path.substr(cut));
        if (cut == 0)
            return "";
        cut = path.rfind('/', cut - 1);
        if (cut == std::string::npos)
            cut = 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ServerLogger::setLevel(0);
    char scratch[] = "/tmp/recordingPath_fuzz_XXXXXX";
    if (!mkdtemp(scratch))
        abort();
    char resolved[PATH_MAX];
    if (!realpath(scratch, resolved))
        abort();
    root = resolved;
    std::atexit(removeScratch);
    for (const char* folder : {"/rec", "/rec/sub", "/rec/inner", "/outside"})
        mkdir((root + folder).c_str(), 0755);
    if (FILE* victim = std::fopen((root + "/outside/victim.rtp").c_str(), "w"))
        std::fclose(victim);
    struct Link {
        const char* target;
        const char* name;
    };
    for (const Link& link : {Link{"../outside", "/rec/linkdir"}, Link{"../outside/victim.rtp", "/rec/linkfile.rtp"},
                             Link{"../outside/none", "/rec/dangling"}, Link{"loop", "/rec/loop"},
                             Link{"..", "/rec/inner/up"}, Link{"rec", "/mount"}}) {
        if (symlink(link.target, (root + link.name).c_str()) != 0)
            abort();
    }
    realRec = root + "/rec";
    prefixes[0] = realRec;
    prefixes[1] = root + "/mount";
    prefixes[2] = realRec + "/";
    prefixes[3] = "";
    prefixes[4] = "/";
    return 0;
}

// Byte 0 picks the prefix, bytes 1-8 the time (0 = now), 9-12 spf; the rest
// is the template.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13)
        return 0;
    const std::string& prefix = prefixes[data[0] % 5];
    uint64_t time = 0;
    uint32_t spf = 0;
    std::memcpy(&time, data + 1, sizeof(time));
    std::memcpy(&spf, data + 9, sizeof(spf));
    const std::string pathTemplate(reinterpret_cast<const char*>(data + 13), size - 13);
    ServerContext::instance().config.recordings_prefix = prefix;

    const auto built = RecordingFile::BuildPath(pathTemplate, time, spf);
    if (built.path.compare(0, prefix.size(), prefix) != 0 && prefix != "/")
        abort();
    if (!built.folder.empty() && built.folder.back() != '/')
        abort();
    if (built.fileName.find('/') != std::string::npos)
        abort();

    const std::string normalized = RecordingFile::NormalizePath("/", built.path);
    if (normalized.empty() || normalized[0] != '/' || normalized.find("//") != std::string::npos ||
        normalized.find("/../") != std::string::npos || normalized.find("/./") != std::string::npos)
        abort();

    const std::string error = RecordingFile::CheckRecordingsPrefix(built.path);
    if (!error.empty() || prefix.empty() || prefix == "/")
        return 0;
    // Accepted below a real prefix: no NUL, and inside on disk.
    if (built.path.find('\0') != std::string::npos || built.path.size() >= PATH_MAX)
        abort();
    const std::string onDisk = kernelView(built.path);
    if (!onDisk.empty() && !isPathInside(onDisk, realRec))
        abort();
    return 0;
}
