/*
 * Turns a text or a channel number into a frame source. Sources are returned unopened, so a
 * missing or wrongly sized file shows up only when the stream calls open.
 */
#include "frames/frameSource.h"

#include "frames/rawFrameFile.h"
#include "frames/syntheticScene.h"
#include "packageFolder.h"

#include <cstdlib>
#include <sys/stat.h>

namespace FrameSourceChoice {

std::unique_ptr<FrameSource> fromText(const std::string& text, std::string& error) {
    static const std::string scenePrefix = "scene:";
    static const std::string filePrefix = "file:";
    if (text.compare(0, scenePrefix.size(), scenePrefix) == 0) {
        const std::string name = text.substr(scenePrefix.size());
        auto scene = SyntheticScene::named(name);
        if (!scene)
            error = "unknown scene \"" + name + "\"";
        return scene;
    }
    // The prefix also allows a path that itself begins like a scene: "file:scene:a.yuv" names the
    // file "scene:a.yuv".
    const std::string path = text.compare(0, filePrefix.size(), filePrefix) == 0 ? text.substr(filePrefix.size()) : text;
    if (path.empty()) {
        error = "no frame file named";
        return nullptr;
    }
    return std::make_unique<RawFrameFile>(path);
}

std::unique_ptr<FrameSource> forChannel(uint32_t channel, std::string& error) {
    // A variable that is set but names an unknown scene is an error and does not fall through to
    // the choices below; an empty one counts as not set.
    if (const char* chosen = std::getenv(kVariable); chosen && *chosen)
        return fromText(chosen, error);
    const std::string packaged = PackageFolder::path("camera/channel" + std::to_string(channel) + ".yuv");
    struct stat st{};
    if (stat(packaged.c_str(), &st) == 0)
        return std::make_unique<RawFrameFile>(packaged);
    return SyntheticScene::named("sweep");
}

} // namespace FrameSourceChoice
