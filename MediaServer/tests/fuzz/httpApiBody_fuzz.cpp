#include "http/apiJson.h"
#include "http/httpApi.h"
#include "utils/url.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Every typed getter on every member, and on the members of nested objects;
// the getters must agree with each other where their ranges overlap.
void readMembers(const rapidjson::Value& object, int depth) {
    if (!object.IsObject() || depth > apiJsonMaxDepth)
        abort();
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        const std::string key(it->name.GetString(), it->name.GetStringLength());
        // A key with a NUL byte cannot be asked for by name.
        if (key.find('\0') != std::string::npos)
            continue;
        std::string text;
        int32_t i = 0;
        uint32_t u = 0;
        int64_t l = 0;
        bool b = false;
        double d = 0;
        const bool isInt = getJsonInt(object, key.c_str(), i);
        const bool isUint = getJsonUint(object, key.c_str(), u);
        const bool isInt64 = getJsonInt64(object, key.c_str(), l);
        const bool isNumber = getJsonNumber(object, key.c_str(), d);
        const bool isString = getJsonString(object, key.c_str(), text);
        const bool isBool = getJsonBool(object, key.c_str(), b);
        if ((isInt && (!isInt64 || l != i)) || (isUint && (!isInt64 || l != static_cast<int64_t>(u))) ||
            (isInt64 && !isNumber) || (isString && (isNumber || isBool)) || (isBool && isNumber))
            abort();
        if (const rapidjson::Value* nested = getJsonObject(object, key.c_str()))
            readMembers(*nested, depth + 1);
        if (const rapidjson::Value* array = getJsonArray(object, key.c_str())) {
            for (const rapidjson::Value& element : array->GetArray()) {
                if (element.IsObject())
                    readMembers(element, depth + 1);
            }
        }
    }
}

} // namespace

// A request body: parsed and read as the handlers do, and redacted as the
// failure log does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    rapidjson::Document document;
    if (parseApiJsonObject(body, document))
        readMembers(document, 1);

    const std::string urls = redactUrls(body);
    if (redactUrls(urls) != urls)
        abort();
    HttpApi::loggableBody(body);

    const std::string redacted = HttpApi::redactCredentials(body);
    if (HttpApi::redactCredentials(redacted) != redacted)
        abort();

    const std::string first = body.substr(0, size / 2);
    const std::string second = body.substr(size / 2);
    if (HttpApi::constantTimeEquals(first, second) != (first == second))
        abort();
    return 0;
}
