#include "runtime/msProcessSettings.h"

#include "packageFolder.h"

#include <cctype>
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

namespace {

// Everything but the URL's unreserved characters percent-encoded.
std::string percentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string result;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += hex[c >> 4];
            result += hex[c & 15];
        }
    }
    return result;
}

} // namespace

std::string MediaServerSettings::notificationUrl() const {
    std::string url;
    if (!notificationUser.empty() && !notificationPassword.empty())
        url = percentEncoded(notificationUser) + ":" + percentEncoded(notificationPassword) + "@";
    return url + "127.0.0.1:" + std::to_string(notificationPort) + "/ms_notification.cgi";
}
