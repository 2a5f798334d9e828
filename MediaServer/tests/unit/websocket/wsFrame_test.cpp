/*
 * Checks WsFrame in both directions against literal wire bytes. One table of examples feeds the
 * parsing, serializing and truncation tests, and the others cover length boundaries, size limits,
 * unusual headers and defaults. Parsing takes one frame from the front of the buffer and leaves
 * the rest, while serializing appends to its target, so several frames can share one string.
 * parseFrame tells an incomplete frame from an oversized one, whereas parse returns false for
 * both.
 */
#include "websocket/wsFrame.h"
#include "testSupport/byteString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A frame as bytes and as fields. The payload is always given unmasked, also where the wire form
// carries it masked.
struct WireExample {
    const char* name;
    std::string wire;
    uint8_t fin;
    uint8_t opcode;
    uint8_t masked;
    std::string payload;
};

// The examples of RFC 6455 section 5.7.
std::vector<WireExample> rfcExamples() {
    return {
        {"unmasked text", byteString({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}), 1, 1, 0, "Hello"},
        {"masked text", byteString({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 1, 1, 1, "Hello"},
        {"first fragment", byteString({0x01, 0x03, 'H', 'e', 'l'}), 0, 1, 0, "Hel"},
        {"last fragment", byteString({0x80, 0x02, 'l', 'o'}), 1, 0, 0, "lo"},
        {"unmasked ping", byteString({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}), 1, 9, 0, "Hello"},
        {"masked pong", byteString({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 1, 10, 1, "Hello"},
        {"256 bytes binary", byteString({0x82, 0x7e, 0x01, 0x00}) + std::string(256, 'x'), 1, 2, 0, std::string(256, 'x')},
        {"64 KiB binary", byteString({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}) + std::string(65536, 'y'), 1, 2, 0,
         std::string(65536, 'y')},
    };
}

TEST(WsFrameTest, ParsesTheProtocolExamples) {
    for (const auto& example : rfcExamples()) {
        SCOPED_TRACE(example.name);
        // The added bytes stand for the start of whatever follows; they must remain, which shows
        // that exactly one frame was consumed.
        std::string buffer = example.wire + "tail";
        WsFrame frame;
        ASSERT_TRUE(frame.parse(buffer));
        EXPECT_EQ(frame.getFin(), example.fin);
        EXPECT_EQ(frame.getOpcode(), example.opcode);
        EXPECT_EQ(frame.getMasked(), example.masked);
        EXPECT_EQ(frame.getPayload(), example.payload);
        EXPECT_EQ(frame.getPayloadLength(), example.payload.size());
        EXPECT_EQ(buffer, "tail");
    }
}

TEST(WsFrameTest, SerializesTheProtocolExamples) {
    for (const auto& example : rfcExamples()) {
        SCOPED_TRACE(example.name);
        WsFrame frame;
        frame.setFin(example.fin);
        frame.setOpcode(example.opcode);
        frame.setMasked(example.masked);
        // The key has to be the one used in the examples for the bytes to match: 'H' is 0x48, and
        // 0x48 XOR 0x37 gives the 0x7f on the wire. The fifth letter uses the first key byte
        // again.
        if (example.masked)
            frame.setMaskKey(byteString({0x37, 0xfa, 0x21, 0x3d}));
        frame.setPayload(example.payload);
        // Starts non-empty to show that existing content is kept.
        std::string out = "head";
        frame.serialize(out);
        EXPECT_EQ(out, "head" + example.wire);
    }
}

// Any prefix of a frame is incomplete and leaves the buffer as it was.
TEST(WsFrameTest, IncompleteInputIsLeftUntouched) {
    for (const auto& example : rfcExamples()) {
        SCOPED_TRACE(example.name);
        // Examples of up to 260 bytes are cut at each position. The 65546-byte one is cut every
        // 997 bytes, which makes 66 cuts instead of 65546.
        size_t step = example.wire.size() > 1000 ? 997 : 1;
        for (size_t cut = 0; cut < example.wire.size(); cut += step) {
            std::string buffer = example.wire.substr(0, cut);
            WsFrame frame;
            EXPECT_EQ(frame.parseFrame(buffer), WsFrame::ParseStatus::NeedMore) << "cut " << cut;
            // An unchanged buffer is what allows a caller to append the next read and simply try
            // again.
            EXPECT_EQ(buffer, example.wire.substr(0, cut));
        }
    }
}

// The length field has three forms: up to 125 bytes fit the 2-byte header, up to 65535 need 2 more
// bytes, and anything longer needs 8 more. A mask key adds 4, so 126 masked bytes give 4 + 4 + 126
// = 134.
TEST(WsFrameTest, HeaderSizesAtLengthBoundaries) {
    struct Case {
        size_t length;
        size_t header;
    };
    for (const Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
        for (uint8_t masked : {0, 1}) {
            WsFrame frame;
            frame.setFin(1);
            frame.setOpcode(WsFrame::OpcodeBinary);
            frame.setMasked(masked);
            // Set in both rounds: without the mask flag the key must not be written, which the
            // size check would notice.
            frame.setMaskKey("abcd");
            frame.setPayload(std::string(c.length, '\x5a'));
            std::string out;
            frame.serialize(out);
            size_t header = c.header + (masked ? 4 : 0);
            EXPECT_EQ(out.size(), header + c.length) << c.length << " masked " << int(masked);
            EXPECT_EQ(WsFrame::headerSize(c.length, masked), header);

            WsFrame back;
            ASSERT_TRUE(back.parse(out));
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(back.getPayload(), frame.getPayload());
            EXPECT_EQ(back.getMasked(), masked);
        }
    }
}

TEST(WsFrameTest, SeveralFramesInOneBufferComeOutInOrder) {
    std::string buffer;
    for (int i = 0; i < 5; ++i) {
        WsFrame frame;
        frame.setFin(1);
        frame.setOpcode(WsFrame::OpcodeText);
        // Frames 1 and 3 are masked and the others are not, so the parser has to find each frame's
        // end with a different header size.
        frame.setMasked(i % 2);
        frame.setMaskKey(byteString({i, 0xff, 0x10, 0x80}));
        frame.setPayload("message " + std::to_string(i));
        frame.serialize(buffer);
    }
    for (int i = 0; i < 5; ++i) {
        WsFrame frame;
        ASSERT_TRUE(frame.parse(buffer));
        EXPECT_EQ(frame.getPayload(), "message " + std::to_string(i));
    }
    EXPECT_TRUE(buffer.empty());
    WsFrame frame;
    // An empty buffer counts as incomplete input, not as an error.
    EXPECT_FALSE(frame.parse(buffer));
}

// Lengths no peer of ours sends are refused from the header alone, including
// a 64-bit length with its top bit set, which must not wrap any arithmetic.
TEST(WsFrameTest, OversizedLengthsAreRefusedFromTheHeader) {
    // The second header sets the mask bit and the top length bit and includes a key. The third
    // announces 0x01000001 bytes, one more than the default limit of 0x01000000.
    const std::vector<std::string> headers = {
        byteString({0x82, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
        byteString({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),
        byteString({0x82, 0x7f, 0, 0, 0, 0, 0x01, 0, 0, 1}),
    };
    for (const auto& header : headers) {
        std::string buffer = header + "some payload";
        WsFrame frame;
        EXPECT_EQ(frame.parseFrame(buffer), WsFrame::ParseStatus::TooLarge);
        EXPECT_FALSE(frame.parse(buffer));
        // A refused frame is not removed, so repeating the call gives the same answer; the caller
        // has to give up the stream.
        EXPECT_EQ(buffer, header + "some payload");
    }
    // Exactly the limit is still a frame that may complete later.
    std::string atLimit = byteString({0x82, 0x7f, 0, 0, 0, 0, 0x01, 0, 0, 0}) + "abc";
    WsFrame frame;
    EXPECT_EQ(frame.parseFrame(atLimit), WsFrame::ParseStatus::NeedMore);
    // A caller may set its own, smaller limit.
    std::string small = byteString({0x81, 0x7e, 0x01, 0x00});
    // The four bytes announce 0x0100 = 256 bytes, one over the limit passed in. No payload is
    // needed for the verdict.
    EXPECT_EQ(frame.parseFrame(small, 255), WsFrame::ParseStatus::TooLarge);
}

TEST(WsFrameTest, ReservedBitsAndUnknownOpcodesAreCarried) {
    // 0xf3 is the final bit, all three reserved bits and opcode 3. 0x09 is a ping without the
    // final bit, and its length 0x0080 means 128.
    std::string buffer = byteString({0xf3, 0x01, 'z', 0x09, 0x7e, 0x00, 0x80}) + std::string(128, 'p');
    WsFrame frame;
    ASSERT_TRUE(frame.parse(buffer));
    EXPECT_EQ(frame.getFin(), 1);
    EXPECT_EQ(frame.getOpcode(), 3);
    EXPECT_EQ(frame.getPayload(), "z");
    // A fragmented control frame longer than 125 bytes is accepted too.
    ASSERT_TRUE(frame.parse(buffer));
    EXPECT_EQ(frame.getFin(), 0);
    EXPECT_EQ(frame.getOpcode(), 9);
    EXPECT_EQ(frame.getPayload().size(), 128u);
}

TEST(WsFrameTest, NewFrameIsEmptyAndShortMaskKeysArePadded) {
    WsFrame frame;
    EXPECT_EQ(frame.getFin(), 0);
    EXPECT_EQ(frame.getOpcode(), 0);
    EXPECT_EQ(frame.getMasked(), 0);
    EXPECT_TRUE(frame.getMaskKey().empty());
    EXPECT_EQ(frame.getPayloadLength(), 0u);
    EXPECT_TRUE(frame.getPayload().empty());

    frame.setFin(1);
    frame.setOpcode(1);
    frame.setMasked(1);
    frame.setMaskKey("a");
    // The overload with pointer and length.
    frame.setPayload("hello", 5);
    std::string out;
    frame.serialize(out);
    // 2 header bytes, 4 key bytes and 5 payload bytes. The key "a" is filled up with zeros, so
    // only the first and the fifth letter change on the wire.
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out.substr(2, 4), byteString({'a', 0, 0, 0}));
    WsFrame back;
    ASSERT_TRUE(back.parse(out));
    EXPECT_EQ(back.getPayload(), "hello");
}

} // namespace
