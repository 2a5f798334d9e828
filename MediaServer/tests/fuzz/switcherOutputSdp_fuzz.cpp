// Descriptions of sources as cameras send them, turned into the switcher's
// output description and compatibility descriptions; the sources' own texts
// stay unchanged.
#include "switcher/connectionSwitcher.h"
#include "rtsp/sdp.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first NUL byte separates the two descriptions: "ab\0cd" gives "ab" for video and "cd"
    // for audio. Without one, both sides get the whole input.
    const size_t split = text.find('\0');
    auto video = std::make_shared<RtspSessionInfo>();
    video->SetSdp(std::make_unique<Sdp>(text.substr(0, split)));
    auto audio = std::make_shared<RtspSessionInfo>();
    audio->SetSdp(std::make_unique<Sdp>(split == std::string::npos ? text : text.substr(split + 1)));
    // Read back from Sdp instead of taken from the input, so only changes made after construction
    // count as a difference.
    const std::string videoText = video->GetSdp()->GetText();
    const std::string audioText = audio->GetSdp()->GetText();
    try {
        auto output = std::make_shared<RtspSessionInfo>();
        // The same object is target and source: the first call adds the video side, the second
        // builds on that result with the audio side.
        ConnectionSwitcher::buildOutputSdp(output, video, output);
        ConnectionSwitcher::buildOutputSdp(output, output, audio);
        ConnectionSwitcher::getCompatibilityJson(output, 3);
        ConnectionSwitcher::getCompatibilityJson(video, 1);
        ConnectionSwitcher::getCompatibilityJson(audio, 2);
    } catch (const RuntimeError&) {
        // Refused descriptions end here.
    }
    // Runs after a refusal too, so a build that throws halfway must also leave its sources
    // unchanged.
    if (video->GetSdp()->GetText() != videoText || audio->GetSdp()->GetText() != audioText)
        abort();
    return 0;
}
