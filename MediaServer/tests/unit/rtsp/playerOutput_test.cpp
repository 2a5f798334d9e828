// The output part that both player connections use, with a player of the
// test's own: which video waits, when the player is dropped, what the
// transport's events do, and that a player ends exactly once.
#include "rtsp/playerOutput.h"

#include "communication/communicatorBase.h"
#include "rtp/interleavedMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kVideoRate = 90000;

// A video RTP packet of the given timestamp, parsed as a source sends it.
InterleavedMessageContainer videoPacket(uint32_t timestamp, bool keyFrame, size_t payloadBytes = 40) {
    static uint16_t sequence = 0;
    const uint16_t seq = sequence++;
    std::string packet = {'\x80', '\xE0', static_cast<char>(seq >> 8), static_cast<char>(seq)};
    for (int shift = 24; shift >= 0; shift -= 8)
        packet += static_cast<char>(timestamp >> shift);
    packet += std::string("\x11\x22\x33\x44", 4);
    packet += std::string(1, keyFrame ? '\x65' : '\x41') + std::string(payloadBytes, '\x11');
    const std::string bytes =
        std::string{'$', '\0', static_cast<char>(packet.size() >> 8), static_cast<char>(packet.size())} + packet;
    InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(), MessageInfo());
    size_t position = 0;
    uint32_t last[2] = {0, 0};
    EXPECT_EQ(container.message->Parse(position, bytes.data(), bytes.size(), 0, 2, last[0], last[1]),
              InterleavedMessage::ParseOk);
    // The parsed message points into `bytes`: the copy owns its data.
    return InterleavedMessageContainer::clone(container);
}

// Records what the output asks of its player; optionally ends itself on the
// n-th held packet it is sent, as a player whose write fails would.
class Player : public PlayerOutput::Owner {
public:
    explicit Player(size_t limit = 1 << 20) : limit(limit) {}

    bool playerClosed() const override { return closed; }
    void sendHeld(const InterleavedMessageContainer& packet) override {
        sentHeld.push_back(packet.getTimestamp());
        if (sentHeld.size() == dropAtHeld)
            output.drop("write failed");
    }
    void endPlayer(const std::string& reason, bool graceful) override {
        closed = true;
        ends.push_back({reason, graceful});
    }

    struct End {
        std::string reason;
        bool graceful;
    };

    size_t limit;
    PlayerOutput output{*this, "player(x)", limit};
    bool closed = false;
    size_t dropAtHeld = 0;
    std::vector<uint32_t> sentHeld;
    std::vector<End> ends;
};

TEST(PlayerOutput, VideoWaitsOnlyWhileThePacedPlayerIsBehind) {
    // Seconds of video after the first packet since the last drain.
    struct Case {
        bool paced;
        double seconds;
        bool held;
    };
    const std::vector<Case> cases = {
        {true, 0.5, false}, {true, 1.0, false},  {true, 1.5, true},
        {true, 3.0, true},  {false, 1.5, false}, // a source that paces itself is never held back
    };
    for (const Case& c : cases) {
        Player player;
        player.output.setSource("cam", c.paced);
        EXPECT_FALSE(player.output.holdVideo(videoPacket(1000, true), kVideoRate));
        const auto later = static_cast<uint32_t>(1000 + c.seconds * kVideoRate);
        EXPECT_EQ(player.output.holdVideo(videoPacket(later, false), kVideoRate), c.held)
            << c.paced << " " << c.seconds;
        EXPECT_EQ(player.output.getHeldCount(), c.held ? 1u : 0u);
    }
}

TEST(PlayerOutput, DrainReleasesHeldVideoInOrderOnlyWhilePlaying) {
    Player player;
    player.output.setSource("cam", true);
    player.output.holdVideo(videoPacket(1000, true), kVideoRate);
    for (uint32_t timestamp : {1000 + 2 * kVideoRate, 1000 + 2 * kVideoRate + 3000})
        EXPECT_TRUE(player.output.holdVideo(videoPacket(timestamp, false), kVideoRate));
    player.output.send(500, [] {});
    EXPECT_GT(player.output.getUnsentBytes(), 500u);

    // Not playing yet: the count of what was not taken restarts, nothing goes.
    EXPECT_FALSE(player.output.onTransportEvent(OutputDrained, "", false));
    EXPECT_TRUE(player.sentHeld.empty());
    EXPECT_EQ(player.output.getHeldCount(), 2u);

    EXPECT_TRUE(player.output.onTransportEvent(OutputDrained, "", true));
    EXPECT_EQ(player.sentHeld, (std::vector<uint32_t>{1000 + 2 * kVideoRate, 1000 + 2 * kVideoRate + 3000}));
    EXPECT_EQ(player.output.getHeldCount(), 0u);
    EXPECT_EQ(player.output.getUnsentBytes(), 0u);
    // The lag is measured afresh from the next packet.
    EXPECT_FALSE(player.output.holdVideo(videoPacket(1000 + 4 * kVideoRate, false), kVideoRate));

    // Other events pass on to the player's listeners.
    EXPECT_TRUE(player.output.onTransportEvent(StreamReady, "", true));
    EXPECT_TRUE(player.ends.empty());
}

TEST(PlayerOutput, ReleaseStopsWhenThePlayerEnds) {
    Player player;
    player.dropAtHeld = 1;
    player.output.setSource("cam", true);
    player.output.holdVideo(videoPacket(1000, true), kVideoRate);
    for (uint32_t step = 1; step <= 3; ++step)
        player.output.holdVideo(videoPacket(1000 + kVideoRate + step * 3000, false), kVideoRate);
    ASSERT_EQ(player.output.getHeldCount(), 3u);

    EXPECT_FALSE(player.output.onTransportEvent(OutputDrained, "", true));
    EXPECT_EQ(player.sentHeld.size(), 1u);
    ASSERT_EQ(player.ends.size(), 1u);
    EXPECT_EQ(player.ends[0].reason, "write failed");
    EXPECT_FALSE(player.ends[0].graceful);
}

TEST(PlayerOutput, APlayerThatDoesNotReadIsDroppedOnce) {
    Player player(1000);
    player.output.setSource("cam", true);
    player.output.send(600, [] {});
    EXPECT_TRUE(player.ends.empty());
    int writes = 0;
    player.output.send(600, [&] { ++writes; });
    EXPECT_EQ(writes, 1);
    ASSERT_EQ(player.ends.size(), 1u);
    EXPECT_EQ(player.ends[0].reason, "player(x) - close connection");
    EXPECT_FALSE(player.ends[0].graceful);

    // Held video past the bound drops too, and a closed player stays closed.
    Player held(100);
    held.output.setSource("cam", true);
    held.output.holdVideo(videoPacket(1000, true), kVideoRate);
    EXPECT_TRUE(held.output.holdVideo(videoPacket(1000 + 2 * kVideoRate, false, 200), kVideoRate));
    ASSERT_EQ(held.ends.size(), 1u);
    EXPECT_EQ(held.output.getHeldCount(), 0u) << "what was held goes with the player";
    held.output.close("again");
    held.output.send(5000, [] {});
    EXPECT_EQ(held.ends.size(), 1u);
}

TEST(PlayerOutput, CloseWaitsForTheOutputATransportEndDoesNot) {
    Player closing;
    closing.output.close("bye");
    closing.output.drop("later");
    ASSERT_EQ(closing.ends.size(), 1u);
    EXPECT_EQ(closing.ends[0].reason, "bye");
    EXPECT_TRUE(closing.ends[0].graceful);

    Player ended;
    EXPECT_FALSE(ended.output.onTransportEvent(Closed, "transport gone", true));
    ASSERT_EQ(ended.ends.size(), 1u);
    EXPECT_EQ(ended.ends[0].reason, "transport gone");
    EXPECT_FALSE(ended.ends[0].graceful);
}

} // namespace
