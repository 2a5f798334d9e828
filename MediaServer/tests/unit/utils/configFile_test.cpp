#include "configFile.h"
#include "utils/logger.h"

#include "testSupport/configTypeError.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

namespace {

const std::string kMinimal = R"({"RTSP_address":"0.0.0.0","RTSP_port":1554})";

// Reads a configuration text and collects the error lines the reader logs.
struct ReadResult {
    bool ok;
    ServerConfig config;
    std::vector<std::string> errors;
};

ReadResult readText(const std::string& text) {
    TempDir dir;
    std::string path = dir.writeFile("config.json", text);
    ServerLogger::setTimestamps(false);
    testing::internal::CaptureStdout();
    ReadResult result{false, {}, {}};
    result.ok = readConfigFile(result.config, path);
    std::istringstream out(testing::internal::GetCapturedStdout());
    ServerLogger::setTimestamps(true);
    for (std::string line; std::getline(out, line);) {
        const std::string prefix = "\x1b[31m[ ERROR ] ";
        if (line.rfind(prefix, 0) == 0)
            line = line.substr(prefix.size(), line.size() - prefix.size() - 5);
        result.errors.push_back(line);
    }
    return result;
}

std::string missing(const std::string& key) {
    return "Config file error: missing mandatory parameter \"" + key + "\".";
}

TEST(ConfigFile, DefaultsWithOnlyTheMandatoryKeys) {
    auto r = readText(kMinimal);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.errors.empty());
    const ServerConfig& c = r.config;
    EXPECT_EQ(c.RTSP_address, "0.0.0.0");
    EXPECT_EQ(c.RTSP_port, 1554);
    EXPECT_EQ(c.API_address, "");
    EXPECT_EQ(c.API_port, 8080);
    EXPECT_EQ(c.API_username, "admin");
    EXPECT_EQ(c.API_pass, "qorby");
    EXPECT_EQ(c.notification_url, "");
    EXPECT_EQ(c.recordings_prefix, "/");
    EXPECT_FALSE(c.stream_switching);
    EXPECT_FALSE(c.mDNS_resolve);
    EXPECT_TRUE(c.ice_servers.empty());
    EXPECT_TRUE(c.io_read_async);
    EXPECT_EQ(c.io_read_thread_count, 1);
    EXPECT_EQ(c.io_read_memory_limit_mb, 1000);
    EXPECT_EQ(c.log_level, "info");
    EXPECT_TRUE(c.log_timestamps);
    EXPECT_EQ(c.log_file_path, "");
}

TEST(ConfigFile, EveryKeyRead) {
    auto r = readText(R"({
        "RTSP_address": "127.0.0.1", "RTSP_port": 0, "API_address": "127.0.0.1", "API_port": 7777,
        "API_username": "kvr", "API_pass": "kelo", "notification_url": "ws://127.0.0.1:52492/n",
        "recordings_prefix": "", "stream_switching": true, "mDNS_resolve": true,
        "ice_servers": ["a", 1, null, "b", {"c": 1}], "io_read_async": false, "io_read_thread_count": 0,
        "io_read_memory_limit_mb": 2147483647, "log_level": "verbose", "log_timestamps": false,
        "log_file_path": "syslog", "aliases": true, "unknown": [1, 2]
    })");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.errors.empty());
    const ServerConfig& c = r.config;
    EXPECT_EQ(c.API_port, 7777);
    EXPECT_EQ(c.API_username, "kvr");
    EXPECT_EQ(c.API_pass, "kelo");
    EXPECT_EQ(c.notification_url, "ws://127.0.0.1:52492/n");
    EXPECT_EQ(c.recordings_prefix, "");
    EXPECT_TRUE(c.stream_switching);
    EXPECT_TRUE(c.mDNS_resolve);
    EXPECT_EQ(c.ice_servers, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(c.io_read_async);
    EXPECT_EQ(c.io_read_thread_count, 0);
    EXPECT_EQ(c.io_read_memory_limit_mb, 2147483647);
    EXPECT_EQ(c.log_level, "verbose");
    EXPECT_FALSE(c.log_timestamps);
    EXPECT_EQ(c.log_file_path, "syslog");
}

TEST(ConfigFile, IceServersOfAnotherTypeAreIgnored) {
    auto r = readText(R"({"RTSP_address":"a","RTSP_port":1,"ice_servers":5})");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.config.ice_servers.empty());
}

// Files that are not a JSON object: rejected without a message of their own.
TEST(ConfigFile, UnreadableOrNotAnObject) {
    const std::string cases[] = {
        "",
        "   \n",
        "not json",
        "[1, 2]",
        "\"text\"",
        kMinimal + " {}",
        R"({"RTSP_address":"a","RTSP_port":1,})",
        R"({"RTSP_address":"a", /* note */ "RTSP_port":1})",
        R"({"RTSP_address":"a","RTSP_port":NaN})",
        std::string(R"({"RTSP_address":"a)") + "\xff\xfe" + R"(","RTSP_port":1})",
        std::string(R"({"RTSP_address":"a","RTSP_port":1})") + std::string(1, '\0') + "garbage",
    };
    for (const auto& text : cases) {
        auto r = readText(text);
        EXPECT_FALSE(r.ok) << text;
        EXPECT_TRUE(r.errors.empty()) << text;
    }
    ServerConfig config;
    EXPECT_FALSE(readConfigFile(config, "/nonexistent/kestrova/config.json"));
}

struct BadCase {
    const char* name;
    std::string text;
    std::vector<std::string> errors;
};

class ConfigFileBad : public testing::TestWithParam<BadCase> {};

TEST_P(ConfigFileBad, EveryBadKeyIsReported) {
    const auto& c = GetParam();
    auto r = readText(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileBad,
    testing::Values(
        BadCase{"MissingMandatory", "{}", {missing("RTSP_address"), missing("RTSP_port")}},
        BadCase{"PortAsString",
                R"({"RTSP_address":"a","RTSP_port":1,"API_port":"8080"})",
                {configTypeError("API_port", "integer")}},
        BadCase{"PortWithFraction",
                R"({"RTSP_address":"a","RTSP_port":1,"API_port":8080.0})",
                {configTypeError("API_port", "integer")}},
        BadCase{"PortWithExponent", R"({"RTSP_address":"a","RTSP_port":1e3})", {configTypeError("RTSP_port", "integer")}},
        BadCase{"BeyondInt32",
                R"({"RTSP_address":"a","RTSP_port":1,"io_read_memory_limit_mb":2147483648})",
                {configTypeError("io_read_memory_limit_mb", "integer")}},
        BadCase{"BelowInt32",
                R"({"RTSP_address":"a","RTSP_port":1,"io_read_thread_count":-2147483649})",
                {configTypeError("io_read_thread_count", "integer")}},
        BadCase{"HugeNumber",
                R"({"RTSP_address":"a","RTSP_port":99999999999999999999})",
                {configTypeError("RTSP_port", "integer")}},
        BadCase{"NegativeThreadCount",
                R"({"RTSP_address":"a","RTSP_port":1,"io_read_thread_count":-1})",
                {"Config file error: invalid value of \"io_read_thread_count\" parameter. It should be from 0 to "
                 "2147483647."}},
        BadCase{"NegativeMemoryLimit",
                R"({"RTSP_address":"a","RTSP_port":1,"io_read_memory_limit_mb":-5})",
                {"Config file error: invalid value of \"io_read_memory_limit_mb\" parameter. It should be from 0 "
                 "to 2147483647."}},
        BadCase{"PortOutOfRange",
                R"({"RTSP_address":"a","RTSP_port":65536,"API_port":-1})",
                {"Config file error: invalid value of \"RTSP_port\" parameter. It should be from 0 to 65535.",
                 "Config file error: invalid value of \"API_port\" parameter. It should be from 0 to 65535."}},
        BadCase{"WrongTypesEverywhere",
                R"({"RTSP_address":1,"API_address":false,"API_port":"x","API_username":[],"API_pass":{},
                    "notification_url":2,"recordings_prefix":null,"stream_switching":"yes","mDNS_resolve":0,
                    "io_read_async":1,"io_read_thread_count":true,"io_read_memory_limit_mb":1.5,"log_level":3,
                    "log_timestamps":"true","log_file_path":7})",
                {configTypeError("RTSP_address", "string"), missing("RTSP_port"), configTypeError("API_address", "string"),
                 configTypeError("API_port", "integer"), configTypeError("API_username", "string"), configTypeError("API_pass", "string"),
                 configTypeError("notification_url", "string"), configTypeError("recordings_prefix", "string"),
                 configTypeError("stream_switching", "boolean"), configTypeError("mDNS_resolve", "boolean"),
                 configTypeError("io_read_async", "boolean"), configTypeError("io_read_thread_count", "integer"),
                 configTypeError("io_read_memory_limit_mb", "integer"), configTypeError("log_level", "string"),
                 configTypeError("log_timestamps", "boolean"), configTypeError("log_file_path", "string")}}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(ConfigFile, ValuesThatPassedAreKeptWhenAnotherKeyFails) {
    auto r = readText(R"({"RTSP_address":"10.1.1.1","RTSP_port":"1554","API_port":9000})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.config.RTSP_address, "10.1.1.1");
    EXPECT_EQ(r.config.RTSP_port, 0);
    EXPECT_EQ(r.config.API_port, 9000);
}

TEST(ConfigFile, TypedGettersDirectly) {
    rapidjson::Document document;
    document.Parse(R"({"i":-2147483648,"s":"text","b":false,"d":2.0})");
    int32_t i = 5;
    std::string s;
    bool b = true;
    ServerLogger::setLevel(0);
    EXPECT_TRUE(readConfigInt(i, document, "i", true));
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_TRUE(readConfigString(s, document, "s", true));
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(readConfigBool(b, document, "b", true));
    EXPECT_FALSE(b);
    EXPECT_TRUE(readConfigInt(i, document, "absent", false));
    EXPECT_FALSE(readConfigInt(i, document, "absent", true));
    EXPECT_FALSE(readConfigInt(i, document, "d", false));
    EXPECT_EQ(i, INT32_MIN);
    ServerLogger::setLevel(3);
}

TEST(ConfigFile, ReadFileKeepsEveryByte) {
    TempDir dir;
    std::string bytes("a\r\nb\0c\n", 7);
    EXPECT_EQ(readFile(dir.writeFile("f", bytes)), bytes);
    EXPECT_EQ(readFile(dir.file("missing")), "");
}

TEST(ConfigFile, DemoConfigurationIsValid) {
    ServerConfig config;
    ServerLogger::setLevel(0);
    auto path = std::filesystem::path(KESTROVA_TEST_TOOLS_DIR "/../../config/demo.json").lexically_normal();
    bool ok = readConfigFile(config, path.string());
    ServerLogger::setLevel(3);
    EXPECT_TRUE(ok);
}

} // namespace
