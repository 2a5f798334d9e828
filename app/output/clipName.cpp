#include "output/clipName.h"

#include "runtime/utilsString.h"

namespace ClipName {

bool isValid(const std::string& name) {
    // "%" is kept out so that no name reads differently after URL decoding.
    return !name.empty() && name.size() <= kMaxBytes && name != "." && name != ".." &&
           name.find_first_of("/%") == std::string::npos && Utils::isCleanText(name);
}

} // namespace ClipName
