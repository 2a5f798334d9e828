#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

// Reading the application's configuration texts (camera parameter values,
// configuration files, media server replies). One strict parse per text;
// values are then taken with typed getters that store a value of exactly the
// asked JSON type or leave the target untouched: a value of another type
// counts as missing.
namespace ConfigurationJson {

// True when the text is one strict JSON document. The parse does not recurse,
// so deep nesting cannot exhaust the stack; a raw NUL byte is refused (the
// parser would take it for the end of the text).
bool parse(const std::string& text, rapidjson::Document& document);

// The member `key` of `object` (which may be any value); null when absent.
const rapidjson::Value* member(const rapidjson::Value& object, const char* key);

bool getString(const rapidjson::Value& object, const char* key, std::string& value);
// A number that fits a signed 32-bit integer.
bool getInt(const rapidjson::Value& object, const char* key, int32_t& value);
bool getInt64(const rapidjson::Value& object, const char* key, int64_t& value);
bool getBool(const rapidjson::Value& object, const char* key, bool& value);
// Any number, as float (magnitudes beyond the float range are clamped).
bool getNumber(const rapidjson::Value& object, const char* key, float& value);
float toFloat(const rapidjson::Value& number);

std::string stringOf(const rapidjson::Value& value);

// A clip name names one file in a clips folder: not empty, no "/", no NUL,
// not "." or "..".
bool isClipName(const std::string& name);

} // namespace ConfigurationJson
