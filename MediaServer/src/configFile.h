#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

// Reads and validates the configuration file; every bad key is logged.
bool readConfigFile(ServerConfig& config, const std::string& path);
