// The output's configuration parsers on arbitrary bytes: every camera
// parameter setter, every configuration file setter and the readers of the
// media server's list and queue replies.
#include "output/output.h"

#include "runtime/logger.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Logger::setConsoleOutput(false);
        Logger::setLevel(Logger::None);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);

    Output output;
    output.setRtspAccessToken(text);
    output.setRtspAccessTokenCloud(text);
    output.setSettings(text);
    output.setDefaultPlaylist(text);
    output.setMasterAudio(text);
    output.setSecondaryAudio(text);
    // A file setter answers "" or an error text, never an empty error.
    output.setStreams(text);
    output.setPlaylists(text);
    output.setTrackers(text);
    if (const auto data = Output::playlistQueueListData(text); data && data->rfind("{\"playlist_queue_list\":[", 0) != 0)
        std::abort();

    const std::string prefix = "Invalid media server response: Missing attribute, invalid type or JSON parse error:\n";
    for (int reader = 0; reader < 3; ++reader) {
        try {
            if (reader == 0)
                Output::parseStreamList(text);
            else if (reader == 1)
                Output::parseSwitcherList(text);
            else
                Output::parseAliasList(text);
        } catch (const std::runtime_error& error) {
            // The whole body follows the prefix (what() ends at a NUL byte).
            if (std::string(error.what()) != (prefix + text).c_str())
                std::abort();
        }
    }
    return 0;
}
