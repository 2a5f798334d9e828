#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>

// The media server's configuration, one member per key of its JSON file,
// holding the defaults until readConfigFile replaces them.
struct ServerConfig {
    std::string RTSP_address;
    int32_t RTSP_port = 0;
    std::string API_address;
    int32_t API_port = 8080;
    std::string API_username = "admin";
    std::string API_pass = "qorby";
    std::string notification_url;
    std::string recordings_prefix = "/";
    bool stream_switching = false;
    bool mDNS_resolve = false;
    std::vector<std::string> ice_servers;
    bool io_read_async = true;
    int32_t io_read_thread_count = 1;
    int32_t io_read_memory_limit_mb = 1000;
    std::string log_level = "info";
    bool log_timestamps = true;
    std::string log_file_path;
    // Limits on connections that stall (milliseconds): a graceful close waits
    // this long for a peer that takes nothing more; an RTSP client must send
    // its next request within this time until PLAY or RECORD; an API request
    // must be complete within this time of its first byte; an API connection
    // without a request is closed after this time.
    int32_t connection_close_timeout_ms = 10000;
    int32_t RTSP_request_timeout_ms = 60000;
    int32_t API_request_timeout_ms = 20000;
    int32_t API_idle_timeout_ms = 60000;
};

// Reads and validates the configuration file. Every bad key is logged, not
// only the first; values that passed are stored even when the result is false.
bool readConfigFile(ServerConfig& config, const std::string& path);

// Typed getters: true when the key is absent and optional, or present with
// the right type (then stored); otherwise an error is logged and the member
// keeps its value. An integer is a JSON number without fraction or exponent
// that fits in 32 signed bits.
bool readConfigInt(int32_t& member, const rapidjson::Value& document, const char* key, bool mandatory);
bool readConfigString(std::string& member, const rapidjson::Value& document, const char* key, bool mandatory);
bool readConfigBool(bool& member, const rapidjson::Value& document, const char* key, bool mandatory);

// The whole file, byte for byte; empty when it cannot be opened.
std::string readFile(const std::string& path);
