#pragma once

#include <memory>
#include <string>

class RtspSessionInfo;

// The session descriptions of the switcher: its output description, built
// from the first sources' own descriptions, and the compatibility
// description that a refused switch reports. The sources' descriptions are
// served to their other players: every change is made on a copy.
class SwitcherSessionDescription {
public:
    // Whether there is a session and it has its description.
    static bool hasDescription(const std::shared_ptr<RtspSessionInfo>& session);
    // Builds the target's description: the head of videoSource (else
    // audioSource) with control "*", videoSource's video section as
    // streamid=0 and audioSource's audio section as streamid=1 with AAC
    // profile-level-id 2, payload types renumbered from 96.
    static void buildOutputSdp(const std::shared_ptr<RtspSessionInfo>& target,
                               const std::shared_ptr<RtspSessionInfo>& videoSource,
                               const std::shared_ptr<RtspSessionInfo>& audioSource);
    // The compatibility description of a session: parts 1 video, 2 audio.
    static std::string getCompatibilityJson(const std::shared_ptr<RtspSessionInfo>& description, int parts);
    // Gives a media section's payload type the new number in its m= line and
    // in its a=rtpmap: and a=fmtp: attributes; other text is left as it is.
    // False (section unchanged) when the m= line has no payload type.
    static bool rewritePayloadType(std::string& section, int payloadType);
};
