/*
 * Checks how aliases are added, looked up, expired and removed, against a real AliasFactory whose
 * timers run in the fixture's event loop. A table drives the add methods and compares the text and
 * JSON forms, while the later tests follow single aliases through their life. Expiry is observed
 * in two ways: by running the loop past the time-out and reading the captured log, and by calling
 * the timer callback directly. Several tests hold a shared pointer to an alias across its removal,
 * because a removed alias that is still held could otherwise hide a timer left running.
 */
#include "aliases/aliasFactory.h"

#include "communication/communicatorBase.h"

#include "testSupport/logCapture.h"
#include "testSupport/testEventLoop.h"
#include "utils/logger.h"
#include "utils/timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class AliasFactoryTest : public testing::Test {
protected:
    // Runs the loop until a timer added now with the given time-out has
    // fired: every expiry due at or before it has run by then.
    void runPast(unsigned seconds) {
        // The marker is set 100 ms behind the full seconds, so runPast(1) ends about 1.1 s from
        // now and a one-second alias timer started earlier comes first. The wait gives up after 21
        // s in that case, which fails the test instead of hanging it.
        bool fired = false;
        Timer marker(
            timeval{static_cast<time_t>(seconds), 100 * 1000}, [&](const std::shared_ptr<UserData>&) { fired = true; },
            nullptr);
        ASSERT_TRUE(loop.runUntil([&] { return fired; }, std::chrono::seconds(seconds + 20)));
    }

    // Members are destroyed in reverse order, so the loop has to stand before the factory: alias
    // timers still pending at the end of a test are then released while the loop exists.
    TestEventLoop loop;
    AliasFactory factory;
};

// One row for an alias kind: how to add it and what it must look like afterwards. The label names
// the row in failure output and is also the exact string expected from aliasTypeToString, so it
// can't be reworded freely.
struct AddCase {
    const char* label;
    std::function<bool(AliasFactory&, const std::string&)> add;
    int type;
    // The alias as the log and the list show it (name "a/1").
    const char* text;
    // The JSON form escapes slashes, which is why the name "a/1" is expected as a\/1 here but
    // plain in the text form.
    const char* json;
};

// The rows use different values for the arguments next to each other, so that a swapped pair shows
// up in the expected strings. Fields a kind doesn't use are still printed in the longer text form,
// with their defaults.
const AddCase addCases[] = {
    {"live", [](AliasFactory& f, const std::string& n) { return f.addLiveAlias(n, 30, false, "cam", false, true); },
     AliasTypeLive, "type: live, name: a/1, timeout: 30, persistent: 0, streamName: cam, buffer: 1",
     R"({"type":"live","alias_name":"a\/1","timeout":30,"persistent":false,"stream_name":"cam"})"},
    {"live_rtsp",
     [](AliasFactory& f, const std::string& n) {
         // The protocol, proxy, channel and user arguments appear in neither expected string. They
         // are checked field by field in KindSpecificFieldsAndDefaults.
         return f.addLiveRtspAlias(n, 0, true, "live_7", "rtsp://h/x", "http", "proxy", 8080, "video", "u1");
     },
     AliasTypeLiveRtsp,
     "type: live_rtsp, name: a/1, timeout: 0, persistent: 1, streamName: live_7, recordingName: , "
     "recordingsCount: 0, realtime: 0, spf: 0, sendNotification: 0, userData: \"\"",
     R"({"type":"live_rtsp","alias_name":"a\/1","timeout":0,"persistent":true,"rtsp_url":"rtsp:\/\/h\/x"})"},
    {"recording",
     [](AliasFactory& f, const std::string& n) {
         // The same item is passed twice because only the number of recordings is printed: two
         // entries give "recordingsCount: 2". The speeds 2.0 and 0.5 are not printed, whereas the
         // 4 after them comes back as "spf: 4".
         RecordingItem item;
         item.path = "/rec/a.rtp";
         return f.addRecordingAlias(n, 30, false, "", "", {item, item}, true, 2.0, 0.5, 4, true, "ud");
     },
     AliasTypeRecording,
     "type: recording, name: a/1, timeout: 30, persistent: 0, streamName: , recordingName: , "
     "recordingsCount: 2, realtime: 1, spf: 4, sendNotification: 1, userData: \"ud\"",
     R"({"type":"recording","alias_name":"a\/1","timeout":30,"persistent":false})"},
    {"recording_push",
     [](AliasFactory& f, const std::string& n) {
         // The start time 12 and the single mip level leave no trace in either form, so this row
         // proves only that passing them does not disturb the printed fields.
         return f.addRecordingPushAlias(n, 30, false, "pushed", "rec", 12, {MipLevel{}}, "u2");
     },
     AliasTypeRecordingPush,
     "type: recording_push, name: a/1, timeout: 30, persistent: 0, streamName: pushed, recordingName: rec, "
     "recordingsCount: 0, realtime: 0, spf: 0, sendNotification: 0, userData: \"\"",
     R"({"type":"recording_push","alias_name":"a\/1","timeout":30,"persistent":false,"stream_name":"pushed"})"},
    {"switcher",
     [](AliasFactory& f, const std::string& n) { return f.addSwitcherAlias(n, 30, false, "output0", false); },
     AliasTypeSwitcher, "type: switcher, name: a/1, timeout: 30, persistent: 0, streamName: output0, buffer: 0",
     R"({"type":"switcher","alias_name":"a\/1","timeout":30,"persistent":false,"switcher_name":"output0"})"},
    {"switcher_audio_push",
     [](AliasFactory& f, const std::string& n) { return f.addSwitcherPushAudioAlias(n, 30, false, "output0"); },
     AliasTypeSwitcherAudioPush,
     "type: switcher_audio_push, name: a/1, timeout: 30, persistent: 0, streamName: output0, recordingName: , "
     "recordingsCount: 0, realtime: 0, spf: 0, sendNotification: 0, userData: \"\"",
     R"({"type":"switcher_audio_push","alias_name":"a\/1","timeout":30,"persistent":false,)"
     R"("switcher_name":"output0"})"},
};

TEST_F(AliasFactoryTest, EachKindIsAddedWithItsFieldsAndForms) {
    for (const AddCase& c : addCases) {
        SCOPED_TRACE(c.label);
        // Each row gets a factory of its own, since they share the name "a/1" and a second add
        // under a taken name is refused.
        AliasFactory kinds;
        ASSERT_TRUE(c.add(kinds, "a/1"));
        ASSERT_EQ(kinds.getAliases().size(), 1u);
        const auto& alias = kinds.getAliases().begin()->second;
        EXPECT_EQ(alias->type, c.type);
        EXPECT_EQ(aliasTypeToString(alias->type), c.label);
        EXPECT_EQ(alias->toString(), c.text);
        EXPECT_EQ(alias->toJson(), c.json);
    }
}

TEST_F(AliasFactoryTest, KindSpecificFieldsAndDefaults) {
    ASSERT_TRUE(factory.addLiveRtspAlias("r", 5, false, "live_9", "rtsp://cam/s", "ws", "p", 81, "audio", "user"));
    ASSERT_TRUE(factory.addRecordingPushAlias("p", 5, false, "s", "rec", -1, {}, "u"));
    // Two separate speeds are passed: 3.5 must land in playbackSpeed.speed and 0.1 in the alias's
    // own speed, with the 2 after them in spf.
    ASSERT_TRUE(factory.addRecordingAlias("c", 5, true, "", "", {}, true, 3.5, 0.1, 2, false, ""));

    auto rtsp = factory.getAliases().at("r");
    EXPECT_TRUE(rtsp->ownsStream);
    EXPECT_FALSE(rtsp->buffer);
    EXPECT_EQ(rtsp->protocol, "ws");
    EXPECT_EQ(rtsp->proxyAddress, "p");
    EXPECT_EQ(rtsp->proxyPort, 81);
    EXPECT_EQ(rtsp->channel, "audio");
    EXPECT_EQ(rtsp->userId, "user");

    auto push = factory.getAliases().at("p");
    // A start time of -1 must be stored as given, not replaced or clamped.
    EXPECT_EQ(push->recordingStartTime, -1);
    EXPECT_TRUE(push->mipLevels.empty());
    EXPECT_TRUE(push->buffer); // default, not used by this kind
    EXPECT_EQ(push->proxyPort, 80);

    auto recording = factory.getAliases().at("c");
    EXPECT_TRUE(recording->playbackSpeed.realtime);
    EXPECT_DOUBLE_EQ(recording->playbackSpeed.speed, 3.5);
    EXPECT_DOUBLE_EQ(recording->speed, 0.1);
    EXPECT_EQ(recording->spf, 2u);

    // Values on both sides of the known types must give a string instead of reading outside the
    // names.
    EXPECT_EQ(aliasTypeToString(6), "unknown");
    EXPECT_EQ(aliasTypeToString(-1), "unknown");
    // An alias made without the factory shows the defaults: an empty name, a time-out of 30 and
    // not persistent. The unknown type adds no field of its own to the JSON.
    Alias unknown(9);
    EXPECT_EQ(unknown.toJson(), R"({"type":"unknown","alias_name":"","timeout":30,"persistent":false})");
}

TEST_F(AliasFactoryTest, TakenNameIsRefusedWhateverTheKind) {
    ASSERT_TRUE(factory.addLiveAlias("a", 0, true, "cam", false, true));
    // The pointer is kept so the test can tell "same alias" from "an equal one put in its place".
    auto first = factory.getAliases().at("a");
    EXPECT_FALSE(factory.addSwitcherAlias("a", 30, false, "sw", false));
    EXPECT_FALSE(factory.addLiveAlias("a", 30, false, "other", false, false));
    ASSERT_EQ(factory.getAliases().size(), 1u);
    EXPECT_EQ(factory.getAliases().at("a"), first);
    EXPECT_EQ(first->streamName, "cam");
    // The first alias has time-out 0 and thus no timer, while both refused calls asked for 30
    // seconds. A timer here would mean a refused add had touched the existing alias.
    EXPECT_EQ(first->timer, nullptr);
}

TEST_F(AliasFactoryTest, NonPersistentAliasIsConsumedByItsFirstLookup) {
    ASSERT_TRUE(factory.addLiveAlias("once", 1, false, "cam", false, true));
    // A miss returns null and must not use up the alias that is there, which the next lookup then
    // finds.
    EXPECT_EQ(factory.getAlias("never"), nullptr);
    auto used = factory.getAlias("once");
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->timer, nullptr) << "the expiry is cancelled by the use";
    EXPECT_EQ(factory.getAlias("once"), nullptr);
    EXPECT_TRUE(factory.getAliases().empty());

    // The log is captured before the wait. If the one-second timer had survived the lookup, the
    // held alias would still be alive for it and the time-out line would appear.
    LogCapture log;
    runPast(1);
    EXPECT_FALSE(log.contains("Alias timeout")) << log.text();
    EXPECT_EQ(used->name, "once") << "the holder keeps the consumed alias";
}

TEST_F(AliasFactoryTest, PersistentAliasResolvesUntilItExpires) {
    ASSERT_TRUE(factory.addLiveAlias("many", 1, true, "cam", false, true));
    ASSERT_TRUE(factory.addLiveAlias("forever", 0, true, "cam", false, true));
    // Time-out 0 means no expiry, so no timer is created at all.
    EXPECT_EQ(factory.getAliases().at("forever")->timer, nullptr);

    std::shared_ptr<Alias> held;
    // Repeated lookups must all succeed, as persistence exempts the alias from being consumed. The
    // last result stays in `held` for the check after the expiry.
    for (int i = 0; i < 3; ++i) {
        held = factory.getAlias("many");
        ASSERT_NE(held, nullptr);
    }

    LogCapture log;
    runPast(1);
    EXPECT_EQ(factory.getAlias("many"), nullptr);
    EXPECT_TRUE(log.contains("Alias timeout - type: live, name: many, timeout: 1, persistent: 1, streamName: cam, "
                             "buffer: 1"))
        << log.text();
    EXPECT_NE(factory.getAlias("forever"), nullptr);
    // A connection that resolved the alias keeps it.
    EXPECT_EQ(held->streamName, "cam");
}

TEST_F(AliasFactoryTest, ExpiryOfAnOldAliasLeavesANewOneOfTheSameName) {
    ASSERT_TRUE(factory.addLiveAlias("name", 1, true, "old", false, true));
    // Holding the old alias matters: without it the object would die on removal, and a forgotten
    // timer would have nothing left to act on.
    std::shared_ptr<Alias> old = factory.getAlias("name");
    ASSERT_TRUE(factory.removeAlias("name"));
    EXPECT_FALSE(factory.removeAlias("name"));
    ASSERT_TRUE(factory.addLiveAlias("name", 0, true, "new", false, true));

    // The old alias is still alive (held here) when its time would be up.
    auto direct = std::make_shared<Alias>(AliasTypeLive);
    // This alias carries the name and the factory of the registered one but is a different object.
    // Calling the callback with it therefore shows that expiry compares identity: removal by name
    // alone would delete the new alias.
    direct->name = "name";
    direct->factory = &factory;
    AliasFactory::onAliasTimeout(std::make_shared<UserDataAliasWeak>(direct));
    runPast(1);

    auto current = factory.getAlias("name");
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->streamName, "new");
    EXPECT_EQ(old->streamName, "old");
}

TEST_F(AliasFactoryTest, TimerCallbackOfAGoneAliasDoesNothing) {
    ASSERT_TRUE(factory.addLiveAlias("a", 0, true, "cam", false, true));
    std::weak_ptr<Alias> gone;
    {
        auto temporary = std::make_shared<Alias>(AliasTypeLive);
        // The weak pointer outlives the only owner, which goes at the end of the block, so the
        // callback receives a pointer that can no longer be locked.
        gone = temporary;
    }
    AliasFactory::onAliasTimeout(std::make_shared<UserDataAliasWeak>(gone));
    // The callback must also withstand no user data and user data of another type. The string "a"
    // equals the name of the registered alias, so mistaking it for a key would be noticed by the
    // count below.
    AliasFactory::onAliasTimeout(nullptr);
    AliasFactory::onAliasTimeout(std::make_shared<UserDataString>("a"));
    EXPECT_EQ(factory.getAliases().size(), 1u);
}

TEST_F(AliasFactoryTest, ClearRemovesEveryAliasAndItsExpiry) {
    ASSERT_TRUE(factory.addLiveAlias("a", 1, true, "cam", false, true));
    ASSERT_TRUE(factory.addSwitcherAlias("b", 1, false, "sw", true));
    // Looking up "a" leaves it in the map because it is persistent. The same call on "b" would
    // have removed it and left clear() less to do.
    auto held = factory.getAlias("a");
    factory.clear();
    EXPECT_TRUE(factory.getAliases().empty());
    // Dropping the map entries is not enough to stop this timer, since the alias lives on in
    // `held`. clear() has to cancel it explicitly.
    EXPECT_EQ(held->timer, nullptr);

    LogCapture log;
    runPast(1);
    EXPECT_FALSE(log.contains("Alias timeout")) << log.text();
}

TEST_F(AliasFactoryTest, ListIsOrderedByName) {
    for (const char* name : {"b", "A", "a", "_"})
        ASSERT_TRUE(factory.addLiveAlias(name, 0, false, "cam", false, true));
    std::vector<std::string> names;
    for (const auto& [name, alias] : factory.getAliases())
        names.push_back(name);
    // The order is by character code, not alphabetical: "A" is 65, "_" is 95, "a" is 97 and "b" is
    // 98.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "_", "a", "b"}));
}

} // namespace
