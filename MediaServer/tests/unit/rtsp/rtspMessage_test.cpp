#include "rtsp/rtspMessage.h"
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Replies and requests as real peers send them (GStreamer's RTSP server,
// Axis cameras, ffmpeg as player and pusher).
const std::string gstDescribeBody = "v=0\r\n"
                                    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
                                    "s=Session streamed with GStreamer\r\n"
                                    "t=0 0\r\n"
                                    "m=video 0 RTP/AVP 96\r\n"
                                    "a=rtpmap:96 H264/90000\r\n"
                                    "a=control:stream=0\r\n";
const std::string gstDescribeReply = "RTSP/1.0 200 OK\r\n"
                                     "CSeq: 2\r\n"
                                     "Content-Type: application/sdp\r\n"
                                     "Content-Base: rtsp://127.0.0.1:8554/axis-media/media.amp/\r\n"
                                     "Server: GStreamer RTSP server\r\n"
                                     "Date: Sat, 14 Dec 2024 09:00:00 GMT\r\n"
                                     "Content-Length: " +
                                     std::to_string(gstDescribeBody.size()) + "\r\n\r\n" + gstDescribeBody;
const std::string axisOptionsReply = "RTSP/1.0 200 OK\r\n"
                                     "CSeq: 1\r\n"
                                     "Public: OPTIONS, DESCRIBE, GET_PARAMETER, PAUSE, PLAY, SETUP, SET_PARAMETER, "
                                     "TEARDOWN\r\n"
                                     "Date: Sat, 14 Dec 2024 09:00:00 GMT\r\n\r\n";
const std::string setupReply = "RTSP/1.0 200 OK\r\n"
                               "CSeq: 3\r\n"
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=7A3C1B2F;mode=\"PLAY\"\r\n"
                               "Session:  AbC123;timeout=60\r\n\r\n";
// "range" and "session" also appear inside other lines.
const std::string playReply = "RTSP/1.0 200 OK\r\n"
                              "CSeq: 5\r\n"
                              "RTP-Info: url=rtsp://cam/arrange/session/stream=0;seq=1;rtptime=0\r\n"
                              "Range: npt=10.5-20\r\n"
                              "Session: AbC123\r\n\r\n";
const std::string unauthorizedReply = "RTSP/1.0 401 Unauthorized\r\n"
                                      "CSeq: 2\r\n"
                                      "WWW-Authenticate: Digest realm=\"AXIS_ACCC8E000000\", "
                                      "nonce=\"0002a3f5Y6ba8f6c2\", stale=FALSE\r\n"
                                      "WWW-Authenticate: Basic realm=\"AXIS_ACCC8E000000\"\r\n\r\n";
const std::string announceBody = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nm=audio 0 RTP/AVP 97\r\n";
const std::string announceRequest = "ANNOUNCE rtsp://127.0.0.1:1554/push_a1 RTSP/1.0\r\n"
                                    "Content-Type: application/sdp\r\n"
                                    "CSeq: 2\r\n"
                                    "User-Agent: Lavf59.27.100\r\n"
                                    "Content-Length: " +
                                    std::to_string(announceBody.size()) + "\r\n\r\n" + announceBody;
const std::string setParameterRequest = "SET_PARAMETER rtsp://cam/axis-media/media.amp RTSP/1.0\r\n"
                                        "CSeq: 7\r\n"
                                        "Session: AbC123\r\n"
                                        "Content-Type: text/parameters\r\n"
                                        "Content-Length: 19\r\n\r\n"
                                        "Renew-Stream: yes\r\n";
const std::string playRequest = "PLAY rtsp://h/x RTSP/1.0\r\n"
                                "Range: npt=0.000-\r\n"
                                "CSeq: 5\r\n"
                                "Session: AbC123\r\n\r\n";

TEST(RtspMessageTest, RealMessages) {
    struct Case {
        std::string name, text;
        unsigned status;
        RtspMethod method;
        std::string url, cseq, body;
    };
    const std::vector<Case> cases = {
        {"describe reply", gstDescribeReply, 200, RtspMethodUnknown, "200", "2", gstDescribeBody},
        {"options reply", axisOptionsReply, 200, RtspMethodUnknown, "200", "1", ""},
        {"setup reply", setupReply, 200, RtspMethodUnknown, "200", "3", ""},
        {"play reply", playReply, 200, RtspMethodUnknown, "200", "5", ""},
        {"401 reply", unauthorizedReply, 401, RtspMethodUnknown, "401", "2", ""},
        {"announce", announceRequest, 500, RtspMethodAnnounce, "rtsp://127.0.0.1:1554/push_a1", "2", announceBody},
        {"set_parameter", setParameterRequest, 500, RtspMethodSetParameter, "rtsp://cam/axis-media/media.amp", "7",
         "Renew-Stream: yes\r\n"},
        {"play", playRequest, 500, RtspMethodPlay, "rtsp://h/x", "5", ""},
        {"no version", "OPTIONS *\r\nCSeq: 9\r\n\r\n", 500, RtspMethodOptions, "*", "9", ""},
        {"one word", "GARBAGE\r\n\r\n", 500, RtspMethodUnknown, "", "", ""},
        {"lower-case method", "play rtsp://h/x RTSP/1.0\r\n\r\n", 500, RtspMethodUnknown, "rtsp://h/x", "", ""},
        {"status out of range", "RTSP/1.0 -200 OK\r\n\r\n", 500, RtspMethodUnknown, "-200", "", ""},
        {"status without reason", "RTSP/1.0 404\r\nCSeq: 4\r\n\r\n", 404, RtspMethodUnknown, "404", "4", ""},
    };
    for (const auto& c : cases) {
        RtspMessage message;
        std::string buffer = c.text;
        ASSERT_TRUE(message.parse(buffer)) << c.name;
        EXPECT_TRUE(buffer.empty()) << c.name;
        EXPECT_EQ(message.getStatusCode(), c.status) << c.name;
        EXPECT_EQ(message.getMethod(), c.method) << c.name;
        EXPECT_EQ(message.getUrl(), c.url) << c.name;
        EXPECT_EQ(message.getHeader("cseq"), c.cseq) << c.name;
        EXPECT_EQ(message.getBody(), c.body) << c.name;
        EXPECT_EQ(message.getHead().substr(message.getHead().size() - 4), "\r\n\r\n") << c.name;
    }
}

TEST(RtspMessageTest, HeaderLookup) {
    RtspMessage message;
    std::string buffer = playReply + setupReply + gstDescribeReply + unauthorizedReply;

    ASSERT_TRUE(message.parse(buffer));
    EXPECT_EQ(message.getHeader("range"), "npt=10.5-20") << "not the 'range' inside the RTP-Info URL";
    EXPECT_EQ(message.getHeader("session"), "AbC123");
    EXPECT_EQ(message.getHeader("content-base"), "");

    ASSERT_TRUE(message.parse(buffer));
    EXPECT_EQ(message.getHeader("session"), "AbC123;timeout=60");
    EXPECT_EQ(message.getHeader("transport"), "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=7A3C1B2F;mode=\"PLAY\"");
    EXPECT_EQ(message.getHeader("session:"), "AbC123;timeout=60") << "a name given with its colon";

    ASSERT_TRUE(message.parse(buffer));
    EXPECT_EQ(message.getHeader("content-base"), "rtsp://127.0.0.1:8554/axis-media/media.amp/");
    EXPECT_EQ(message.getHeader("content"), "") << "a prefix of a header name is not that header";

    ASSERT_TRUE(message.parse(buffer));
    EXPECT_EQ(message.getHeader("www-authenticate"),
              "Digest realm=\"AXIS_ACCC8E000000\", nonce=\"0002a3f5Y6ba8f6c2\", stale=FALSE")
        << "the first of two challenges";
    EXPECT_EQ(message.getHeader(""), "");

    std::string odd = "RTSP/1.0 200 OK\r\ncontent-LENGTH: 3\r\nX-Range : no\r\nCSEQ :\t 12 \r\n\r\nabc";
    ASSERT_TRUE(message.parse(odd));
    EXPECT_EQ(message.getBody(), "abc");
    EXPECT_EQ(message.getHeader("cseq"), "12");
    EXPECT_EQ(message.getHeader("range"), "");
}

TEST(RtspMessageTest, PartialMessagesLeaveTheBufferUnchanged) {
    RtspMessage message;
    std::string buffer = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\n0123";
    EXPECT_FALSE(message.parse(buffer));
    EXPECT_EQ(buffer, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\n0123");
    buffer += "456789";
    ASSERT_TRUE(message.parse(buffer));
    EXPECT_EQ(message.getBody(), "0123456789");
    EXPECT_TRUE(buffer.empty());

    std::string noEnd = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r";
    EXPECT_FALSE(message.parse(noEnd));
    EXPECT_EQ(noEnd, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r");
    std::string empty;
    EXPECT_FALSE(message.parse(empty));

    // A huge announced body is simply not complete; the caller's limit ends it.
    const std::string hugeText = "RTSP/1.0 200 OK\r\nContent-Length: 2147483647\r\n\r\nabc";
    std::string huge = hugeText;
    EXPECT_FALSE(message.parse(huge));
    EXPECT_EQ(huge, hugeText);
}

TEST(RtspMessageTest, ReplyBeforeAnInterleavedFrame) {
    RtspMessage message;
    std::string previous = "RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold";
    ASSERT_TRUE(message.parse(previous));
    std::string frame = interleavedFrame(0, std::string("\x80\x60\x00\x01\r\n\r\n", 8));
    std::string buffer = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n" + frame;
    ASSERT_TRUE(message.parse(buffer));
    EXPECT_EQ(buffer, frame);
    EXPECT_EQ(message.getBody(), "old") << "a message without Content-Length keeps the earlier body";
    EXPECT_EQ(message.getHeader("cseq"), "2");
}

TEST(RtspMessageTest, UnusableContentLengthConsumesTheHead) {
    struct Case {
        std::string value;
        bool error;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"x", true, ""},         {"-5", true, ""},      {"99999999999", true, ""}, {"2147483648", true, ""},
        {"4abc", false, "next"}, {"+4", false, "next"}, {"", false, ""},
    };
    int level = ServerLogger::getLevel();
    ServerLogger::setLevel(3);
    for (const auto& c : cases) {
        RtspMessage message;
        std::string rest("next$\x01\x00\x00", 8);
        std::string buffer = "RTSP/1.0 200 OK\r\nContent-Length: " + c.value + "\r\n\r\n" + rest;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(message.parse(buffer)) << c.value;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.find("RtspMessage: invalid content length conversion.") != std::string::npos, c.error) << c.value;
        EXPECT_EQ(message.getBody(), c.body) << c.value;
        EXPECT_EQ(buffer, rest.substr(c.body.size())) << c.value;
    }
    ServerLogger::setLevel(level);
}

// The same stream of replies and interleaved frames, read in chunks of
// every size, gives the same messages and frames as read at once.
TEST(RtspMessageTest, MessagesSplitAcrossReads) {
    const std::vector<std::string> pieces = {
        axisOptionsReply,
        gstDescribeReply,
        setupReply,
        interleavedFrame(0, "video\r\n\r\nbytes"),
        setParameterRequest,
        interleavedFrame(2, std::string(300, 'a')),
        interleavedFrame(1, ""),
        playReply,
        announceRequest,
    };
    std::string stream;
    for (const auto& piece : pieces)
        stream += piece;

    for (size_t chunk = 1; chunk <= stream.size(); chunk += (chunk < 64 ? 1 : 97)) {
        RtspMessage message;
        std::string buffer;
        std::vector<std::string> seen;
        for (size_t offset = 0; offset < stream.size(); offset += chunk) {
            buffer.append(stream, offset, chunk);
            while (!buffer.empty()) {
                if (buffer[0] == '$') {
                    if (buffer.size() < 4)
                        break;
                    size_t size = 4 + (static_cast<uint8_t>(buffer[2]) << 8 | static_cast<uint8_t>(buffer[3]));
                    if (buffer.size() < size)
                        break;
                    seen.push_back(buffer.substr(0, size));
                    buffer.erase(0, size);
                } else {
                    size_t before = buffer.size();
                    if (!message.parse(buffer)) {
                        ASSERT_EQ(buffer.size(), before);
                        break;
                    }
                    bool hasBody = !message.getHeader("content-length").empty();
                    seen.push_back(message.getHead() + (hasBody ? message.getBody() : ""));
                }
            }
        }
        EXPECT_TRUE(buffer.empty()) << "chunk " << chunk;
        EXPECT_EQ(seen, pieces) << "chunk " << chunk;
    }
}

TEST(RtspMessageTest, PublicMethods) {
    struct Case {
        std::string headers;
        std::vector<bool> expected;
    };
    const std::vector<Case> cases = {
        {"Public: OPTIONS,DESCRIBE, SETUP ,PLAY,FOO\r\n", {true, true, false, true, true, false, false, false, false}},
        {"", std::vector<bool>(9, false)},
        {"PUBLIC: options, TEARDOWN\r\n", {false, false, false, false, false, false, true, false, false}},
        {"X-Public: PLAY\r\n", std::vector<bool>(9, false)},
        {"Public: ANNOUNCE, RECORD, GET_PARAMETER, SET_PARAMETER\r\n",
         {false, false, true, false, false, true, false, true, true}},
    };
    for (const auto& c : cases) {
        RtspMessage message;
        std::string buffer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + c.headers + "\r\n";
        ASSERT_TRUE(message.parse(buffer));
        std::vector<bool> methods = {true};
        message.getPublicMethods(methods);
        EXPECT_EQ(methods, c.expected) << c.headers;
    }
    RtspMessage fresh;
    std::vector<bool> methods;
    fresh.getPublicMethods(methods);
    EXPECT_EQ(methods.size(), 9u);
}

TEST(RtspMessageTest, Range) {
    struct Case {
        std::string header;
        uint64_t start, end;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"Range: npt=10.5-20", 10500000, 20000000, true},
        {"Range: npt=0.000-", 0, 0, true},
        {"Range: npt=now-", 0, 0, true},
        {"Range: npt=-5", 0, 5000000, true},
        {"Range: NPT=1.5-2.25;time=20241214T090000Z", 1500000, 2250000, true},
        {"Range: clock=20241214T090000Z-", 0, 0, true},
        {"Range: npt=", 0, 0, true},
        {"Range: npt=0.0000019-", 1, 0, true},
        {"Range: npt=4294967296-", 4294967296000000ull, 0, true},
        {"", 0, 0, true},
        // Numbers that cannot be a play time are refused, never converted.
        {"Range: npt=inf-", 0, 0, false},
        {"Range: npt=nan-", 0, 0, false},
        {"Range: npt=1e400-", 0, 0, false},
        {"Range: npt=18446744073709.56-", 0, 0, false},
        {"Range: npt=5--3", 5000000, 0, true},
        {"Range: npt=5-infinity", 5000000, 0, false},
    };
    for (const auto& c : cases) {
        RtspMessage message;
        std::string buffer =
            "PLAY rtsp://h/x RTSP/1.0\r\nCSeq: 5\r\n" + c.header + (c.header.empty() ? "" : "\r\n") + "\r\n";
        ASSERT_TRUE(message.parse(buffer));
        bool valid = !c.valid;
        NptRange range = message.getRange(&valid);
        EXPECT_EQ(range.start, c.start) << c.header;
        EXPECT_EQ(range.end, c.end) << c.header;
        EXPECT_EQ(valid, c.valid) << c.header;
    }
}

TEST(RtspMessageTest, InterleavedTransportAmongTheOffered) {
    struct Case {
        std::string header; // the Transport line, "" for none
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=0-1"},
        {"Transport: rtp/avp/tcp;interleaved=2-3", "rtp/avp/tcp;interleaved=2-3"},
        {"Transport: RTP/AVP/TCP", "RTP/AVP/TCP"},
        // What players offer first: UDP (ffmpeg, GStreamer), multicast.
        {"Transport: RTP/AVP/UDP;unicast;client_port=5000-5001", ""},
        {"Transport: RTP/AVP;unicast;client_port=5000-5001", ""},
        {"Transport: RTP/AVP;multicast", ""},
        {"", ""},
        {"Transport: ", ""},
        {"Transport: ,,", ""},
        // A parameter that names TCP does not make the transport TCP.
        {"Transport: RTP/AVP;unicast;client_port=5000-5001;source=TCP", ""},
        {"Transport: RTP/SAVP/TCP;interleaved=0-1", ""},
        {"Transport: RTP/AVP/TCPX;interleaved=0-1", ""},
        // Several, in the client's order: the first interleaved one.
        {"Transport: RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast;interleaved=4-5",
         "RTP/AVP/TCP;unicast;interleaved=4-5"},
        {"Transport: RTP/AVP/TCP;interleaved=6-7 , RTP/AVP/TCP;interleaved=0-1, RTP/AVP;unicast",
         "RTP/AVP/TCP;interleaved=6-7"},
        {"Transport: RTP/AVP/UDP;unicast,  RTP/AVP/TCP ;interleaved=8-9", "RTP/AVP/TCP ;interleaved=8-9"},
        // A comma inside quotes separates nothing.
        {"Transport: RTP/AVP;unicast;mode=\"PLAY,RTP/AVP/TCP\",RTP/AVP/TCP;interleaved=2-3",
         "RTP/AVP/TCP;interleaved=2-3"},
        {"Transport: RTP/AVP;unicast;mode=\"PLAY,RTP/AVP/TCP", ""},
    };
    for (const auto& c : cases) {
        RtspMessage message;
        std::string buffer =
            "SETUP rtsp://h/x/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n" + c.header + (c.header.empty() ? "" : "\r\n") + "\r\n";
        ASSERT_TRUE(message.parse(buffer));
        EXPECT_EQ(message.getInterleavedTransport(), c.chosen) << c.header;
    }
}

TEST(RtspMessageTest, MethodNames) {
    const std::vector<std::string> names = {"OPTIONS", "DESCRIBE", "ANNOUNCE",      "SETUP",        "PLAY",
                                            "RECORD",  "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(rtspMethodFromString(names[size_t(i)]), static_cast<RtspMethod>(i));
        EXPECT_EQ(rtspMethodToString(static_cast<RtspMethod>(i)), names[size_t(i)]);
    }
    EXPECT_EQ(rtspMethodFromString("play"), RtspMethodUnknown);
    EXPECT_EQ(rtspMethodFromString("PAUSE"), RtspMethodUnknown);
    EXPECT_EQ(rtspMethodFromString(""), RtspMethodUnknown);
    EXPECT_EQ(rtspMethodToString(static_cast<RtspMethod>(42)), "UNKNOWN");
    EXPECT_EQ(rtspMethodToString(static_cast<RtspMethod>(-1)), "UNKNOWN");
    EXPECT_EQ(rtspMethodToString(RtspMethodUnknown), "UNKNOWN");
}

TEST(RtspMessageTest, NptRangeText) {
    struct Case {
        NptRange range;
        std::string text;
        bool set;
    };
    const std::vector<Case> cases = {
        {{0, 0}, "0.000-", false},           {{1500000, 0}, "1.500-", true},
        {{0, 2000000}, "0.000-2.000", true}, {{1000, 3000000}, "0.001-3.000", true},
        {{499, 0}, "0.000-", true},          {{123456789012, 0}, "123456.789-", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.range.toString(), c.text);
        EXPECT_EQ(c.range.isSet(), c.set);
    }
    EXPECT_FALSE(NptRange().isSet());

    struct FixedCase {
        double value;
        int decimals;
        std::string text;
    };
    const std::vector<FixedCase> fixed = {
        {1.5, 3, "1.500"},  {0.0005, 3, "0.001"}, {2.675, 2, "2.67"}, {1e20, 3, "100000000000000000000.000"},
        {-1.25, 1, "-1.2"}, {7, 0, "7"},          {0.1, -2, "0"},     {1e-7, 3, "0.000"},
    };
    for (const auto& c : fixed)
        EXPECT_EQ(formatFixed(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
}

} // namespace
