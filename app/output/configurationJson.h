#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Reading the application's configuration texts (camera parameter values,
// configuration files, media server replies). One strict parse per text;
// values are then taken with typed getters that store a value of exactly the
// asked JSON type or leave the target untouched: a value of another type
// counts as missing.
namespace ConfigurationJson {

// Deepest nesting of objects and arrays accepted in any JSON that comes in;
// far above what the application's own documents use. Writing a value back
// (rapidjson's Writer) and freeing it recurse once per level, so an unbounded
// depth would exhaust the stack.
constexpr int kMaxDepth = 64;

// What a name or text value of a configuration must be, as the errors say it.
constexpr const char* kTextRule = "must be valid UTF-8 without control characters";

// True when the text nests objects and arrays deeper than `limit` (brackets
// outside strings are counted; the text need not be valid JSON).
bool nestsDeeperThan(const std::string& text, int limit);

// True when the text is one strict JSON document nested at most kMaxDepth
// deep (and, with `utf8Only`, valid UTF-8). The parse does not recurse; a raw
// NUL byte is refused (the parser would take it for the end of the text).
bool parse(const std::string& text, rapidjson::Document& document, bool utf8Only = false);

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

// Reads a configuration file: a JSON object whose members are entries keyed
// by name. readEntry (name, value, entries) checks one member, adds its entry
// (emplace: a name that occurs twice keeps its first entry) or leaves it out,
// and returns the error text, "" when the member is valid. The first error
// ends the read and is returned; only a wholly valid text fills `entries`.
template <typename Entry, typename ReadEntry>
std::string readFile(const std::string& text, std::shared_ptr<std::map<std::string, Entry>>& entries,
                     ReadEntry readEntry) {
    rapidjson::Document document;
    if (!parse(text, document) || !document.IsObject())
        return "Invalid type or JSON parse error";
    auto read = std::make_shared<std::map<std::string, Entry>>();
    for (rapidjson::SizeType i = 0; i < document.MemberCount(); ++i) {
        const auto& entry = document.MemberBegin()[i];
        std::string error = readEntry(stringOf(entry.name), entry.value, *read);
        if (!error.empty())
            return error;
    }
    entries = std::move(read);
    return "";
}

} // namespace ConfigurationJson
