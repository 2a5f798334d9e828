#pragma once

#include <string>

// Media of a stream: 1 video, 2 audio; as a mask 3 is both. Per-medium
// state elsewhere is held in pairs indexed 0 video, 1 audio.
enum MediaType : int { MediaTypeNone = 0, MediaTypeVideo = 1, MediaTypeAudio = 2, MediaTypeAll = 3 };
// Position of a medium in those pairs.
enum MediaIndex : int { MediaIndexVideo = 0, MediaIndexAudio = 1 };
// The position of media type 1 or 2 in those pairs; -1 for any other.
int mediaIndexOf(int mediaType);

// 1 "video", 2 "audio", -1 "av", anything else "unknown".
std::string mediaTypeToString(int mediaType);
// "av" 3, "video" 1, "audio" 2, anything else 0 (exact comparison).
int mediaMaskFromString(const std::string& text);
// Names of the set bits 1 and 2 joined by ", ".
std::string mediaMaskToString(int mask);
