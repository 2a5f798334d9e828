#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

// Reading the JSON bodies of control API requests. One strict parse per
// body; attributes are then taken with typed getters that either store a
// value of exactly the asked JSON type or leave the target untouched, so a
// handler uses the same call for mandatory attributes (reply 400 on false)
// and optional ones (ignore the result, keep the default).

// Arrays and objects nested deeper than this are refused before parsing: no
// request needs more, and the parser recurses once per level.
constexpr int apiJsonMaxDepth = 64;

// True when the text is exactly one strict JSON document (white space around
// it allowed) whose root is an object, and all its keys and strings are valid
// UTF-8 without NUL characters ("\u0000" included).
bool parseApiJsonObject(const std::string& text, rapidjson::Document& document);

// Each getter is true when `object` is an object holding `key` with a value of
// the named type, which is then stored:
//   string  a JSON string
//   non-empty string  a JSON string with at least one character
//   int     an integer in the signed 32-bit range
//   uint    an integer in the unsigned 32-bit range
//   int64   an integer in the signed 64-bit range
//   bool    true or false
//   number  any JSON number, as a double
bool getJsonString(const rapidjson::Value& object, const char* key, std::string& value);
bool getJsonNonEmptyString(const rapidjson::Value& object, const char* key, std::string& value);
bool getJsonInt(const rapidjson::Value& object, const char* key, int32_t& value);
bool getJsonUint(const rapidjson::Value& object, const char* key, uint32_t& value);
bool getJsonInt64(const rapidjson::Value& object, const char* key, int64_t& value);
bool getJsonBool(const rapidjson::Value& object, const char* key, bool& value);
bool getJsonNumber(const rapidjson::Value& object, const char* key, double& value);

// The member when it is an object (or an array); null when it is absent or of
// another type.
const rapidjson::Value* getJsonObject(const rapidjson::Value& object, const char* key);
const rapidjson::Value* getJsonArray(const rapidjson::Value& object, const char* key);

// The text as a JSON string, quotes included, for replies built by hand.
std::string quotedJson(const std::string& text);
