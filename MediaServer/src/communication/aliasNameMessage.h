#pragma once

#include <string>

#include <rapidjson/document.h>

// The alias a WebSocket client names in its "ALIAS_NAME" message (member
// "data"). Empty, with a warning that starts with logPrefix, for a message of
// another type or a name that is missing, not a string or empty.
std::string readAliasNameMessage(const std::string& type, const rapidjson::Value& object,
                                 const std::string& logPrefix);
