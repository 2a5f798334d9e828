#include "runtime/msProcessSettings.h"

#include "packageFolder.h"

#include <cstdlib>

std::string MediaServerSettings::programPath() {
    return PackageFolder::path("tools/kestrova_ms");
}

void MediaServerSettings::readCredentialsFromEnvironment() {
    if (const char* user = std::getenv("KESTROVA_MS_API_USERNAME"); user && *user)
        apiUsername = user;
    if (const char* password = std::getenv("KESTROVA_MS_API_PASSWORD"); password && *password)
        apiPassword = password;
}

MediaServerSettings& MediaServerSettings::current() {
    static MediaServerSettings settings;
    return settings;
}
