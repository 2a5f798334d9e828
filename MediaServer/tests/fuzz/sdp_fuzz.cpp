/*
 * Runs one arbitrary session description through Sdp in three stages: read-only questions, a copy
 * held by RtspSessionInfo, then rewrites of the same object. A wrong result ends in abort(), which
 * the fuzzer reports as a crash. The setters run before KeepChannels, so the final size check and
 * stream list also cover a description that has been edited.
 */
#include "rtsp/rtspControlUrl.h"
#include "rtsp/sdp.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ServerLogger::setLevel(0);
    return 0;
}

// Every question and rewrite on an arbitrary description; the first byte
// picks the channels kept at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // Only the low two bits count, so 0x07 gives 3 and 0x04 gives 0.
    const int mask = data[0] & 0x03;
    auto sdp = std::make_unique<Sdp>(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    for (int channel : {1, 2}) {
        sdp->HasChannel(channel);
        sdp->GetChannelControlPart(channel);
        sdp->GetPayloadType(channel);
        sdp->GetSampleInfo(channel);
    }
    try {
        // Channel 3 must be refused with RuntimeError. A normal return reaches abort(), which the
        // catch can't intercept because it is no exception.
        sdp->GetControl(3);
        abort();
    } catch (const RuntimeError&) {
    }
    // The session's URL goes into request lines: never a blank or a line end.
    const std::string control = sdp->GetSessionControl();
    const std::string session = aggregateControlUrl("rtsp://127.0.0.1/cam?x=1", control, control, control);
    if (session.find_first_of(" \t\r\n") != std::string::npos)
        abort();
    sdp->GetPacketizationMode();
    const auto profile = sdp->GetProfileLevelId();
    h264ProfileToString(profile);
    h264LevelToString(profile);
    sdp->GetSps();
    sdp->GetPps();
    const auto resolution = sdp->GetResolution();
    if (resolution.width < 0 || resolution.height < 0)
        abort();
    sdp->GetAudioProfileLevelId();
    sdp->GetAudioObjectType();
    sdp->GetAacBitrate();
    const auto config = sdp->GetAudioSpecificConfig();
    if (config.size() != 2 && config.size() != 3 && config.size() != 5 && config.size() != 6)
        abort();
    sdp->GetStreamListJson();
    RtspSessionInfo info;
    info.SetSdp(new Sdp(sdp->GetText()));
    RtspSessionInfo copy(info);
    CheckCompatibility(info.GetSdp(), copy.GetSdp());
    sdp->SetControl(1, "trackID=1");
    sdp->SetControl(2, "trackID=2");
    sdp->SetRange("npt=0-");
    sdp->SetAudioProfileLevelId(15);
    // Measured after the setters, which may lengthen the text; only KeepChannels is held to not
    // growing it.
    const std::string before = sdp->GetText();
    sdp->KeepChannels(mask);
    if (sdp->GetText().size() > before.size())
        abort();
    sdp->GetStreamListJson();
    return 0;
}
