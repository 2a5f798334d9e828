/*
 * Loads the JSON configuration into a ServerConfig whose members already hold defaults.
 * readConfigFile rejects an unreadable or malformed file before it touches the config, then reads
 * key by key. The typed getters share one template that handles absence, type errors and storing,
 * and checkRange adds numeric limits afterwards. Errors accumulate in one flag, so a single run
 * reports many bad keys, and a false result can leave the config partly updated.
 */
#include "configFile.h"

#include "utils/logger.h"

#include <fstream>
#include <iterator>

namespace {

// The getters supply the type test and the conversion, so the rules for absent and mistyped keys
// are the same for all of them. The test must come before get, because rapidjson accessors require
// a value of the matching type.
template <typename T, typename IsType, typename Get>
bool readConfigValue(T& member, const rapidjson::Value& document, const char* key, bool mandatory, const char* typeWord,
                     IsType isType, Get get) {
    // HasMember and operator[] rather than iterator comparisons, which are
    // ambiguous for this library's iterators under C++20.
    if (!document.HasMember(key)) {
        // An absent optional key counts as success and leaves the default in member.
        if (!mandatory)
            return true;
        LOG_ERROR(std::string("Config file error: missing mandatory parameter \"") + key + "\".");
        return false;
    }
    const rapidjson::Value& value = document[key];
    if (!isType(value)) {
        LOG_ERROR(std::string("Config file error: invalid type of \"") + key + "\" parameter. It should be " +
                  typeWord + ".");
        return false;
    }
    member = get(value);
    return true;
}

// Both ends are inclusive: for 0 to 65535, port 65535 passes and 65536 is logged and refused.
bool checkRange(int32_t value, const char* key, int32_t low, int32_t high) {
    if (value >= low && value <= high)
        return true;
    LOG_ERROR(std::string("Config file error: invalid value of \"") + key + "\" parameter. It should be from " +
              std::to_string(low) + " to " + std::to_string(high) + ".");
    return false;
}

} // namespace

bool readConfigInt(int32_t& member, const rapidjson::Value& document, const char* key, bool mandatory) {
    // IsInt is false for numbers written with a fraction or an exponent
    // (8080.0, 1e3): the reader keeps those as doubles.
    return readConfigValue(
        member, document, key, mandatory, "integer", [](const rapidjson::Value& v) { return v.IsInt(); },
        [](const rapidjson::Value& v) { return static_cast<int32_t>(v.GetInt()); });
}

bool readConfigString(std::string& member, const rapidjson::Value& document, const char* key, bool mandatory) {
    return readConfigValue(
        member, document, key, mandatory, "string", [](const rapidjson::Value& v) { return v.IsString(); },
        [](const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); });
}

bool readConfigBool(bool& member, const rapidjson::Value& document, const char* key, bool mandatory) {
    return readConfigValue(
        member, document, key, mandatory, "boolean", [](const rapidjson::Value& v) { return v.IsBool(); },
        [](const rapidjson::Value& v) { return v.GetBool(); });
}

std::string readFile(const std::string& path) {
    // Binary mode prevents newline translation, so the text has the same bytes as the file.
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return {};
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

bool readConfigFile(ServerConfig& config, const std::string& path) {
    std::string text = readFile(path);
    // A missing file and an empty one look alike here: both give an empty text and fail.
    if (text.empty())
        return false;

    // JSON text never holds a raw NUL byte; the parser would take one for the
    // end of the text and ignore whatever follows it.
    if (text.find('\0') != std::string::npos)
        return false;
    rapidjson::Document document;
    // Strict JSON in valid UTF-8.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject())
        return false;

    // The &= operator evaluates its right side even when ok is already false, so later keys are
    // still read and their errors logged. Using && in its place would stop at the first bad key.
    bool ok = true;
    ok &= readConfigString(config.RTSP_address, document, "RTSP_address", true);
    // The type result is kept apart so that && skips the range check after a type error, which
    // avoids a second message about a value that was not stored. The number is stored before its
    // range is checked, so a refused port remains in config.
    bool rtspPortOk = readConfigInt(config.RTSP_port, document, "RTSP_port", true);
    // A port outside 0..65535 would be cut silently to another port.
    ok &= rtspPortOk && checkRange(config.RTSP_port, "RTSP_port", 0, 65535);
    ok &= readConfigString(config.API_address, document, "API_address", false);
    bool apiPortOk = readConfigInt(config.API_port, document, "API_port", false);
    // When the key is absent this checks the value already in config; the default 8080 passes.
    ok &= apiPortOk && checkRange(config.API_port, "API_port", 0, 65535);
    ok &= readConfigString(config.API_username, document, "API_username", false);
    ok &= readConfigString(config.API_pass, document, "API_pass", false);
    ok &= readConfigString(config.notification_url, document, "notification_url", false);
    ok &= readConfigString(config.recordings_prefix, document, "recordings_prefix", false);
    ok &= readConfigBool(config.stream_switching, document, "stream_switching", false);
    ok &= readConfigBool(config.mDNS_resolve, document, "mDNS_resolve", false);

    // This list is read leniently: a value that is not an array, or an element that is not a
    // string, is passed over without clearing ok. Strings are appended to entries already in
    // config, so reading twice into one object repeats them.
    if (document.HasMember("ice_servers") && document["ice_servers"].IsArray()) {
        for (const auto& element : document["ice_servers"].GetArray())
            if (element.IsString())
                config.ice_servers.emplace_back(element.GetString(), element.GetStringLength());
    }

    ok &= readConfigBool(config.io_read_async, document, "io_read_async", false);
    // A negative count or budget would become a huge unsigned value in the
    // thread pool.
    bool threadsOk = readConfigInt(config.io_read_thread_count, document, "io_read_thread_count", false);
    // INT32_MAX as the upper end means the lower limit is the one that can fail.
    ok &= threadsOk && checkRange(config.io_read_thread_count, "io_read_thread_count", 0, INT32_MAX);
    bool memoryOk = readConfigInt(config.io_read_memory_limit_mb, document, "io_read_memory_limit_mb", false);
    ok &= memoryOk && checkRange(config.io_read_memory_limit_mb, "io_read_memory_limit_mb", 0, INT32_MAX);
    ok &= readConfigString(config.log_level, document, "log_level", false);
    ok &= readConfigBool(config.log_timestamps, document, "log_timestamps", false);
    ok &= readConfigString(config.log_file_path, document, "log_file_path", false);
    // Zero or a negative limit would close every connection at once.
    const auto readLimit = [&](int32_t& member, const char* key) {
        const bool read = readConfigInt(member, document, key, false);
        // The upper end is one day, 86,400,000 ms, which still fits in 32 signed bits.
        return read && checkRange(member, key, 1, 24 * 3600 * 1000);
    };
    ok &= readLimit(config.connection_close_timeout_ms, "connection_close_timeout_ms");
    ok &= readLimit(config.RTSP_request_timeout_ms, "RTSP_request_timeout_ms");
    ok &= readLimit(config.API_request_timeout_ms, "API_request_timeout_ms");
    ok &= readLimit(config.API_idle_timeout_ms, "API_idle_timeout_ms");
    return ok;
}
