/*
 * Tells a missing file, which succeeds as "", from one that exists but is unreadable, blank or not
 * JSON, which fails; the parsed document serves only as a check and is discarded.
 */
#include "output/configurationFile.h"

#include "output/configurationJson.h"
#include "runtime/utilsFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ConfigurationFile {

Result<std::string> read(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // Only ENOENT counts as "no file"; other stat errors, such as denied access, must not pass
        // for an empty configuration.
        if (errno == ENOENT)
            return std::string();
        return fail(name + " cannot be read: " + std::strerror(errno));
    }
    std::string text;
    if (!S_ISREG(status.st_mode) || !Utils::readBinaryFileToString(path, text))
        return fail(name + " cannot be read");
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return fail(name + " is empty");
    rapidjson::Document document;
    if (!ConfigurationJson::parse(text, document))
        return fail(name + " holds no JSON");
    if (text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace ConfigurationFile
