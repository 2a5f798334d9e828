/*
 * Stores arguments and headers under lower-cased names, so lookups in either map need lower-case
 * keys.
 */
#include "web/requestData.h"

#include "runtime/utilsString.h"

void RequestData::addArgument(std::string name, const std::string& value) {
    Utils::toLowerInPlace(name);
    args[name] = value;
}

void RequestData::addHeader(std::string name, const std::string& value) {
    Utils::toLowerInPlace(name);
    headers[name] = value;
}
