#pragma once

#include "packageFolder.h"
#include "sdCardFolder.h"

#include <string>

// Where clips named by the configuration lie: the package's own folder
// ("flash") or the SD card.
namespace ClipFolders {

inline std::string flash() {
    return PackageFolder::path("localdata/clips/");
}

inline std::string sdCard() {
    return SdCardFolder::path("clips/");
}

} // namespace ClipFolders
