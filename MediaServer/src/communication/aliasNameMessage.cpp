/*
 * Extracts a client's alias from a parsed JSON message, with an empty string standing for any
 * failure.
 */
#include "communication/aliasNameMessage.h"

#include "utils/logger.h"

std::string readAliasNameMessage(const std::string& type, const rapidjson::Value& object,
                                 const std::string& logPrefix) {
    if (type == "ALIAS_NAME") {
        // The value must be a JSON object, as FindMember requires.
        auto it = object.FindMember("data");
        if (it != object.MemberEnd() && it->value.IsString() && it->value.GetStringLength() != 0)
            return std::string(it->value.GetString(), it->value.GetStringLength());
    }
    LOG_WARNING(logPrefix + " - bad request: missing, invalid type or empty ALIAS_NAME");
    return "";
}
