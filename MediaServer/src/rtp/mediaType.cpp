/*
 * Converts media numbers to pair positions and to and from text.
 */
#include "rtp/mediaType.h"

std::string mediaTypeToString(int mediaType) {
    switch (mediaType) {
    case MediaTypeVideo:
        return "video";
    case MediaTypeAudio:
        return "audio";
    // Here both media are -1, not the mask value 3, which yields "unknown".
    case -1:
        return "av";
    default:
        return "unknown";
    }
}

int mediaIndexOf(int mediaType) {
    if (mediaType == MediaTypeVideo)
        return MediaIndexVideo;
    if (mediaType == MediaTypeAudio)
        return MediaIndexAudio;
    return -1;
}

int mediaMaskFromString(const std::string& text) {
    if (text == "av")
        return MediaTypeAll;
    if (text == "video")
        return MediaTypeVideo;
    if (text == "audio")
        return MediaTypeAudio;
    return MediaTypeNone;
}

// Mask 3 gives "video, audio", which mediaMaskFromString does not accept (it wants "av"); a mask
// without either bit gives an empty string.
std::string mediaMaskToString(int mask) {
    std::string result;
    if (mask & MediaTypeVideo)
        result = "video";
    if (mask & MediaTypeAudio)
        result += result.empty() ? "audio" : ", audio";
    return result;
}
