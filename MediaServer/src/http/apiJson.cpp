/*
 * Turns the text of a request body into a parsed document and hands out its members by type. A
 * body passes three gates in order: a linear scan of the raw text, the parser, and a walk over the
 * parsed keys and strings. Handlers then read members through getters that share one lookup and
 * write to the caller's variable only after the type check. Nothing is kept between calls, so the
 * document belongs to the caller.
 */
#include "http/apiJson.h"

#include "utils/stringUtils.h"
#include "utils/utf8.h"

#include <rapidjson/error/error.h>

#include <cstring>

namespace {

// Nesting depth of arrays and objects, brackets inside strings not counted.
// Stops early once the limit is passed; malformed text is left to the parser.
// A NUL byte is refused here: JSON never has one raw, and the parser would
// take it for the end of the text.
bool plausibleJsonText(const std::string& text, int limit) {
    // A stray closing bracket can take this below zero. That does not hide deep nesting, because
    // the parser stops at that same bracket.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (c == '\0')
            return false;
        if (inString) {
            // In "a\"[" the backslash marks the next quote as escaped, so the string goes on and
            // the bracket is not counted. In "a\\" the second backslash clears the flag, so the
            // quote after it ends the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // With a limit of 64, the 64th open bracket passes and the 65th is refused.
            if (++depth > limit)
                return false;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

// A value that is not an object and an absent key both give null, so the getters treat them alike.
// The pointer leads into the document and is valid only while that is alive and unchanged.
const rapidjson::Value* findMember(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject())
        return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

bool isCleanString(const rapidjson::Value& value) {
    const char* text = value.GetString();
    const size_t length = value.GetStringLength();
    return std::memchr(text, '\0', length) == nullptr && isValidUtf8(text, length);
}

// Every key and string value is UTF-8 without NUL: names and paths go on to
// file calls (which stop at a NUL), into replies and into notifications.
// Nesting is bounded before parsing, so the recursion is too.
bool stringsAreClean(const rapidjson::Value& value) {
    if (value.IsString())
        return isCleanString(value);
    if (value.IsArray()) {
        for (const rapidjson::Value& element : value.GetArray()) {
            if (!stringsAreClean(element))
                return false;
        }
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) {
            // Keys are strings by definition and need no type check. Numbers, booleans and null
            // hold no text and count as clean.
            if (!isCleanString(member.name) || !stringsAreClean(member.value))
                return false;
        }
    }
    return true;
}

} // namespace

bool parseApiJsonObject(const std::string& text, rapidjson::Document& document) {
    if (!plausibleJsonText(text, apiJsonMaxDepth))
        return false;
    document.Parse(text.data(), text.size());
    // The order matters: after a parse error the root is not looked at. "[1]" parses but fails as
    // an array, and the document still holds it, so callers use the document only on true.
    return !document.HasParseError() && document.IsObject() && stringsAreClean(document);
}

bool getJsonString(const rapidjson::Value& object, const char* key, std::string& value) {
    const rapidjson::Value* member = findMember(object, key);
    if (!member || !member->IsString())
        return false;
    value.assign(member->GetString(), member->GetStringLength());
    return true;
}

bool getJsonNonEmptyString(const rapidjson::Value& object, const char* key, std::string& value) {
    const rapidjson::Value* member = findMember(object, key);
    if (!member || !member->IsString() || member->GetStringLength() == 0)
        return false;
    value.assign(member->GetString(), member->GetStringLength());
    return true;
}

bool getJsonInt(const rapidjson::Value& object, const char* key, int32_t& value) {
    const rapidjson::Value* member = findMember(object, key);
    // 2147483648 is refused here but fits the unsigned and 64-bit getters. 1.0 is refused as well,
    // since it is parsed as a double.
    if (!member || !member->IsInt())
        return false;
    value = member->GetInt();
    return true;
}

bool getJsonUint(const rapidjson::Value& object, const char* key, uint32_t& value) {
    const rapidjson::Value* member = findMember(object, key);
    // Refuses -1 and 4294967296 instead of wrapping them around.
    if (!member || !member->IsUint())
        return false;
    value = member->GetUint();
    return true;
}

bool getJsonInt64(const rapidjson::Value& object, const char* key, int64_t& value) {
    const rapidjson::Value* member = findMember(object, key);
    if (!member || !member->IsInt64())
        return false;
    value = member->GetInt64();
    return true;
}

bool getJsonBool(const rapidjson::Value& object, const char* key, bool& value) {
    const rapidjson::Value* member = findMember(object, key);
    if (!member || !member->IsBool())
        return false;
    value = member->GetBool();
    return true;
}

bool getJsonNumber(const rapidjson::Value& object, const char* key, double& value) {
    const rapidjson::Value* member = findMember(object, key);
    if (!member || !member->IsNumber())
        return false;
    // Integers are converted too; beyond 2^53 the double may not hold them exactly.
    value = member->GetDouble();
    return true;
}

const rapidjson::Value* getJsonObject(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* member = findMember(object, key);
    return member && member->IsObject() ? member : nullptr;
}

const rapidjson::Value* getJsonArray(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* member = findMember(object, key);
    return member && member->IsArray() ? member : nullptr;
}

std::string quotedJson(const std::string& text) {
    return "\"" + jsonEscape(text) + "\"";
}
