#pragma once

#include <string>

// The package's folder on the camera's SD card. On a camera the platform
// mounts the card at a fixed place; here it can be moved (environment or
// explicitly) so that tests and demo set-ups use a folder of their own.
namespace SdCardFolder {

inline constexpr const char* kDefaultRoot = "/var/spool/storage/SD_DISK/kestrova/";
// Environment variable read when no root was set explicitly.
inline constexpr const char* kRootVariable = "KESTROVA_SD_CARD_ROOT";

// The folder, always ending with "/".
std::string root();
// Sets the folder (a missing trailing "/" is added); an empty path restores
// the default (or the environment's choice).
void setRoot(const std::string& path);
// root() + relative
std::string path(const std::string& relative);

} // namespace SdCardFolder
