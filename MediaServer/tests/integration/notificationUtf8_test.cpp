// The notification sender's own guard: whatever bytes reach it, a standard
// WebSocket receiver (Python websockets, which closes on a text frame that
// is not UTF-8) gets every notification on one connection.
#include "websocket/wsNotificationManager.h"

#include "testSupport/notificationReceiver.h"
#include "testSupport/testEventLoop.h"
#include "utils/url.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(NotificationUtf8, BytesThatAreNotUtf8NeverReachTheWire) {
    TestEventLoop loop;
    NotificationReceiver receiver{loop};
    ASSERT_TRUE(receiver.start());
    auto manager = std::make_shared<WsNotificationManager>(Url(receiver.url()));
    manager->notify("First", "{\"name\":\"cam\xff\xfe\"}");
    manager->notify("Second", "{\"name\":\"caf\xc3\xa9\"}");
    manager->notify("Third", "{\"name\":\"\xed\xa0\x80\"}");
    ASSERT_TRUE(receiver.waitFor("Third")) << receiver.process().output();
    const auto all = receiver.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].rawData, "{\"name\":\"cam\xef\xbf\xbd\xef\xbf\xbd\"}");
    EXPECT_EQ(all[1].rawData, "{\"name\":\"caf\xc3\xa9\"}");
    EXPECT_EQ(all[2].rawData, "{\"name\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}");
    EXPECT_EQ(receiver.process().count("CONNECT "), 1u);
    EXPECT_EQ(receiver.process().count("CLOSED"), 0u);
}

} // namespace
