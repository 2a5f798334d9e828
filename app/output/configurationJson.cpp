/*
 * Parses JSON text under a nesting limit and reads typed members from the result. Text goes
 * through parse() first, which screens it before RapidJSON sees it. The getters then share
 * member() for the lookup and write their output only when the key exists with the right type, so
 * a default the caller put there survives a false return.
 */
#include "output/configurationJson.h"

#include <cfloat>
#include <cstring>

namespace ConfigurationJson {

bool nestsDeeperThan(const std::string& text, int limit) {
    int depth = 0;
    bool inString = false;
    // Brackets inside strings do not count, and a backslash there skips the next character so that
    // an escaped quote does not end the string. With limit 1, "[[" exceeds it at the second
    // bracket, while ["["] does not. Whether brackets match is left to the parser.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

bool parse(const std::string& text, rapidjson::Document& document, bool utf8Only) {
    // RapidJSON takes a NUL as the end of the input, so text after one could go unnoticed.
    if (std::memchr(text.data(), '\0', text.size()) || nestsDeeperThan(text, kMaxDepth)) {
        document.SetNull();
        return false;
    }
    // Iterative parsing keeps the call stack from growing with the nesting.
    if (utf8Only)
        document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.data(),
                                                                                             text.size());
    else
        document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !document.HasParseError();
}

const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
    // FindMember requires an object, so other values are turned away first. The returned pointer
    // refers into the object and holds only while that is unchanged.
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

std::string stringOf(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

bool getString(const rapidjson::Value& object, const char* key, std::string& value) {
    const rapidjson::Value* found = member(object, key);
    if (!found || !found->IsString())
        return false;
    value = stringOf(*found);
    return true;
}

bool getInt(const rapidjson::Value& object, const char* key, int32_t& value) {
    const rapidjson::Value* found = member(object, key);
    // IsInt also refuses fractions and values beyond 32 bits, such as 2147483648.
    if (!found || !found->IsInt())
        return false;
    value = found->GetInt();
    return true;
}

bool getInt64(const rapidjson::Value& object, const char* key, int64_t& value) {
    const rapidjson::Value* found = member(object, key);
    if (!found || !found->IsInt64())
        return false;
    value = found->GetInt64();
    return true;
}

bool getBool(const rapidjson::Value& object, const char* key, bool& value) {
    const rapidjson::Value* found = member(object, key);
    if (!found || !found->IsBool())
        return false;
    value = found->GetBool();
    return true;
}

float toFloat(const rapidjson::Value& number) {
    const double value = number.GetDouble();
    // Converting a double outside float's range is undefined, so 1e39 becomes FLT_MAX.
    if (value > FLT_MAX)
        return FLT_MAX;
    if (value < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(value);
}

bool getNumber(const rapidjson::Value& object, const char* key, float& value) {
    const rapidjson::Value* found = member(object, key);
    if (!found || !found->IsNumber())
        return false;
    value = toFloat(*found);
    return true;
}

} // namespace ConfigurationJson
