#pragma once

#include <string>

// Where the media server process of this package lives and how it is reached:
// its program in the package, the folder of its pid and configuration files,
// its ports and its API credentials. The application owns the one set, made
// by start-up before any other thread runs, and hands it to what needs it.
struct MediaServerSettings {
    // Folder of the pid and configuration files, ending with "/".
    std::string runtimeDir = "/tmp/";
    int rtspPort = 1554;
    int apiPort = 7777;
    // The one credential pair of the media server's API: written into its
    // configuration file and sent with every request to it.
    std::string apiUsername = "kvr";
    std::string apiPassword = "kelo";

    // The application's notification server, to which the media server
    // connects; the credentials are made fresh for every run (empty: none).
    int notificationPort = 52492;
    std::string notificationUser;
    std::string notificationPassword;

    // "notification_url" of the configuration file: the credentials as the
    // URL's user-info, which the media server sends as Basic authorization.
    std::string notificationUrl() const;

    std::string pidFilePath() const { return runtimeDir + "kestrova_ms.pid"; }
    std::string configFilePath() const { return runtimeDir + "kestrova_ms_config.json"; }
    // The package's media server program (absolute: processes are matched by it).
    static std::string programPath();

    // The credentials from the environment (KESTROVA_MS_API_USERNAME,
    // KESTROVA_MS_API_PASSWORD) when set there: kept off the command line,
    // which every user of the machine can read.
    void readCredentialsFromEnvironment();
};
