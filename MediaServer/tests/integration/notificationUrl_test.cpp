// The real kestrova_ms with a "notification_url" it cannot use: it says so
// at start-up, once, without the URL's password, and serves all the same; a
// usable URL gets no such line and its notifications arrive.
#include "testSupport/mediaServerProcess.h"
#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "testSupport/countOf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

} // namespace

TEST(NotificationUrl, UnusableUrlIsReportedAtStartUp) {
    const std::string line = "[ ERROR ] Config file error: invalid \"notification_url\" parameter: ";
    struct Case {
        const char* url;
        const char* reason; // "" for a usable URL
    };
    const Case cases[] = {
        {"ws://user:s3cret@127.0.0.1:99999/ms_notification.cgi", "it is not a URL (bad host or port)"},
        {"ws://user:s3cret@bad host/ms_notification.cgi", "it is not a URL (bad host or port)"},
        {"127.0.0.1", "it names no host"},
        {"wss://user:s3cret@127.0.0.1:8443/ms_notification.cgi",
         "the scheme \"wss\" is not supported (use ws://). No notification will be sent."},
        {"", ""},
        {"http://127.0.0.1:1/ms_notification.cgi", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        MediaServerProcess server;
        ASSERT_TRUE(server.start(c.url));
        // Running and serving: the control API answers.
        EXPECT_EQ(server.post("/api/alias/list").status, 200);
        const std::string& log = server.output();
        if (*c.reason) {
            EXPECT_EQ(countOf(log, line + c.reason), 1u) << log;
        } else {
            EXPECT_EQ(countOf(log, line), 0u) << log;
        }
        EXPECT_EQ(countOf(log, "s3cret"), 0u) << log;
        EXPECT_TRUE(server.stop()) << server.output();
    }

    // A usable URL: no error line, and the start is announced.
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    ASSERT_TRUE(receiver.start());
    MediaServerProcess server;
    ASSERT_TRUE(server.start(receiver.url()));
    ASSERT_TRUE(receiver.waitFor("ServerStarted")) << server.output();
    EXPECT_EQ(countOf(server.output(), line), 0u);
    EXPECT_TRUE(server.stop()) << server.output();
}
