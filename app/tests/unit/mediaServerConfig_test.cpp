/*
 * Compares the text that mediaServerConfigText builds from a MediaServerSettings and a log level
 * with expected JSON: once in full for untouched settings, then by fragments after single fields
 * are set. The notification URL is checked both alone and inside the text.
 */
#include "runtime/msProcess.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaServerConfig, DefaultSettingsGiveTheExactFile) {
    // The whole text is compared, so a changed key order or blank fails too; "log_level" has no
    // blank after its colon.
    EXPECT_EQ(mediaServerConfigText(MediaServerSettings{}, "debug"),
              "{\"RTSP_address\": \"0.0.0.0\",\"RTSP_port\": 1554,\"API_address\": \"127.0.0.1\",\"API_port\": "
              "7777,\"API_username\": \"kvr\",\"API_pass\": \"kelo\",\"notification_url\": "
              "\"127.0.0.1:52492/ms_notification.cgi\",\"recordings_prefix\": \"\",\"aliases\": true,"
              "\"stream_switching\": true,\"io_read_async\": false,\"log_file_path\": \"syslog\","
              "\"log_level\":\"debug\"}");
}

TEST(MediaServerConfig, CredentialsAreJsonStrings) {
    MediaServerSettings settings;
    settings.apiUsername = "a\"b";
    settings.apiPassword = "p\\q\n";
    const std::string text = mediaServerConfigText(settings, "trace");
    EXPECT_NE(text.find("\"API_username\": \"a\\\"b\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"API_pass\": \"p\\\\q\\n\""), std::string::npos) << text;
    // The tail "log_level":"trace"} with its quotes is exactly 20 characters, so it must close the
    // object.
    EXPECT_EQ(text.substr(text.size() - 20), "\"log_level\":\"trace\"}");
}

TEST(MediaServerConfig, NotificationUrlCarriesThePortAndTheRunsCredentials) {
    MediaServerSettings settings;
    settings.notificationPort = 40123;
    // With user and password unset, no "@" precedes the host.
    EXPECT_EQ(settings.notificationUrl(), "127.0.0.1:40123/ms_notification.cgi");
    settings.notificationUser = "ms1";
    settings.notificationPassword = "Xy9";
    EXPECT_EQ(settings.notificationUrl(), "ms1:Xy9@127.0.0.1:40123/ms_notification.cgi");
    const std::string text = mediaServerConfigText(settings, "info");
    EXPECT_NE(text.find("\"notification_url\": \"ms1:Xy9@127.0.0.1:40123/ms_notification.cgi\""), std::string::npos)
        << text;
    // Characters that would end the user-info or the host are percent-encoded.
    settings.notificationUser = "a@b";
    settings.notificationPassword = "c:d/e";
    // The separating ":" and "@" stay literal; only those inside the values are encoded.
    EXPECT_EQ(settings.notificationUrl(), "a%40b:c%3Ad%2Fe@127.0.0.1:40123/ms_notification.cgi");
}

} // namespace
