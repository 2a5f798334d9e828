/*
 * Renders each kind of source as a JSON object with a single member, whose key tells the kinds
 * apart; the base class gives an empty object.
 */
#include "output/playlistStream.h"

#include "output/clipFolders.h"
#include "runtime/utilsString.h"

namespace {

// The media server reads these objects with a space after the colon; kept so.
std::string oneMemberObject(const char* key, const std::string& value) {
    return std::string("{\"") + key + "\": \"" + Utils::jsonEscape(value) + "\"}";
}

} // namespace

std::string PlaylistStream::toJson() const {
    return "{}";
}

std::string PlaylistStreamLive::toJson() const {
    return oneMemberObject("stream_name", name);
}

std::string PlaylistStreamClip::filePath() const {
    // Joined without a separator, so the folder text must end in one. The name "intro" gives
    // "intro.rtp".
    return (sdCard == 0 ? ClipFolders::flash() : ClipFolders::sdCard()) + name + ".rtp";
}

std::string PlaylistStreamClip::toJson() const {
    return oneMemberObject("recording_file_path", filePath());
}

std::string PlaylistStreamTracker::toJson() const {
    return oneMemberObject("automation_name", name);
}
