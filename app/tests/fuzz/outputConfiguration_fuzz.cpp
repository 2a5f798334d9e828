// The output's configuration parsers on arbitrary bytes: every camera
// parameter setter, every configuration file setter and the readers of the
// media server's list and queue replies.
#include "output/output.h"

#include "output/msReplies.h"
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

    Output output{MediaServerSettings{}};
    output.setRtspAccessToken(text);
    output.setRtspAccessTokenCloud(text);
    output.setSettings(text);
    output.setDefaultPlaylist(text);
    output.setMasterAudio(text);
    output.setSecondaryAudio(text);
    // A file setter fails with a reason, never with an empty one.
    for (const auto& result : {output.setStreams(text), output.setPlaylists(text), output.setTrackers(text)})
        if (!result && result.error().empty())
            std::abort();
    if (const auto data = MsReplies::playlistQueueListData(text); data && data->rfind("{\"playlist_queue_list\":[", 0) != 0)
        std::abort();

    // A reader fails with the whole body after the prefix.
    const std::string prefix = "Invalid media server response: Missing attribute, invalid type or JSON parse error:\n";
    for (const std::string& error : {MsReplies::streamNames(text).error(), MsReplies::switcherNames(text).error(),
                                     MsReplies::aliases(text).error()})
        if (!error.empty() && error != prefix + text)
            std::abort();
    return 0;
}
