/*
 * Runs a test camera process and checks what it serves over RTSP: the stream format, the
 * authorization, forced key frames, stopping and resuming the media, and a restart on the same
 * port. Some tests let ffprobe connect and compare its printed output. The others speak RTSP
 * themselves over one TCP connection, on which replies and media packets arrive mixed, so every
 * read passes through a shared byte buffer that is cut into frames and replies. Such a session has
 * to go through DESCRIBE, SETUP and PLAY in that order before any media can be counted.
 */
#include "testSupport/childProcess.h"
#include "testSupport/testCamera.h"

#include "utils/httpAuthorization.h"
#include "rtsp/rtspMessage.h"
#include "utils/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

// ffprobe's compact output, one map of key=value per line of the given kind.
std::vector<std::map<std::string, std::string>> entries(const std::string& output, const std::string& kind) {
    // With kind "stream", the line "stream|codec_name=h264|width=352" gives {codec_name: h264,
    // width: 352}. Lines of another kind are skipped, and so are items without "=". A key that
    // comes twice keeps its last value. Callers look fields up with [], so a field ffprobe did not
    // print reads as an empty string and fails a comparison with a real value.
    std::vector<std::map<std::string, std::string>> result;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? output.size() : end + 1;
        // The bar is part of the prefix, so a kind that merely begins with the same letters does
        // not match.
        if (line.rfind(kind + "|", 0) != 0)
            continue;
        std::map<std::string, std::string> fields;
        size_t pos = kind.size() + 1;
        while (pos < line.size()) {
            size_t bar = line.find('|', pos);
            std::string item = line.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
            size_t eq = item.find('=');
            if (eq != std::string::npos)
                fields[item.substr(0, eq)] = item.substr(eq + 1);
            pos = bar == std::string::npos ? line.size() : bar + 1;
        }
        result.push_back(fields);
    }
    return result;
}

// The extra options go before the URL, which stays the last argument. The rw_timeout is in
// microseconds, so a stalled read or write is given 10 s, well inside the 30 s allowed for the
// whole process.
ProcessResult probeCamera(const std::string& url, const std::string& transport, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v",     "error", "-rw_timeout", "10000000",
                                     "-rtsp_transport",  transport};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return runProcess(argv, std::chrono::seconds(30));
}

TEST(TestCameraTest, FfprobeSeesH264AndAacOfTheChosenFormat) {
    TestCameraOptions options;
    options.width = 352;
    options.height = 288;
    options.fps = 30;
    options.gop = 6;
    options.audioRate = 44100;
    options.audioChannels = 2;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();

    for (const std::string transport : {"tcp", "http"}) {
        // ffprobe's own limits: the size is known once a picture has been
        // read, which a loaded machine may deliver later than a tight limit.
        auto result =
            probeCamera(camera.url(), transport,
                    {"-show_entries", "stream=codec_type,codec_name,width,height,has_b_frames,sample_rate,channels",
                     "-of", "compact"});
        ASSERT_TRUE(result.finished && result.exitStatus == 0) << transport << ": " << result.standardError;
        auto streams = entries(result.standardOutput, "stream");
        // This has to abort the test on a mismatch, because the lines below index both entries.
        // The video is expected first and the audio second.
        ASSERT_EQ(streams.size(), 2u) << result.standardOutput;
        EXPECT_EQ(streams[0]["codec_name"], "h264") << transport;
        EXPECT_EQ(streams[0]["width"], "352") << transport;
        EXPECT_EQ(streams[0]["height"], "288") << transport;
        EXPECT_EQ(streams[0]["has_b_frames"], "0") << transport;
        EXPECT_EQ(streams[1]["codec_name"], "aac") << transport;
        EXPECT_EQ(streams[1]["sample_rate"], "44100") << transport;
        EXPECT_EQ(streams[1]["channels"], "2") << transport;
    }

    // Key frames exactly every GOP, and no B-frames.
    auto result = probeCamera(camera.url(), "tcp",
                          {"-select_streams", "v", "-show_entries", "frame=key_frame,pict_type", "-of", "compact",
                           "-read_intervals", "%+#" + std::to_string(3 * options.gop + 1)});
    ASSERT_TRUE(result.finished && result.exitStatus == 0) << result.standardError;
    auto frames = entries(result.standardOutput, "frame");
    // The interval asks for 3 * 6 + 1 = 19 packets from the start, and 18 decoded frames are
    // enough. That covers three whole GOPs.
    ASSERT_GE(frames.size(), size_t(3 * options.gop)) << result.standardOutput;
    for (size_t i = 0; i < frames.size(); ++i) {
        // With a GOP of 6, frames 0, 6, 12 and, if it was read, 18 must be key frames and all
        // others must not.
        EXPECT_EQ(frames[i]["key_frame"], i % size_t(options.gop) == 0 ? "1" : "0") << "frame " << i;
        EXPECT_NE(frames[i]["pict_type"], "B") << "frame " << i;
    }
}

TEST(TestCameraTest, AuthenticationIsRequiredWhenSet) {
    for (const std::string auth : {"basic", "digest"}) {
        TestCameraOptions options;
        options.auth = auth;
        // The space here and the "@", ":" and "/" in the password have a meaning in a URL, so the
        // accepted cases also show that credentials survive being escaped and read back.
        options.user = "cam user";
        options.password = "p@ss:w/rd";
        options.audio = false;
        TestCamera camera(options);
        ASSERT_TRUE(camera.start()) << camera.errorOutput();

        TestCameraOptions wrong = options;
        wrong.password = "wrong";
        struct Case {
            std::string transport, url;
            bool accepted;
        };
        // Built by hand because camera.url() can only leave the credentials out or put the right
        // ones in. The user is right and just the password differs.
        std::string wrongUrl =
            "rtsp://" + urlEncode(wrong.user) + ":wrong@127.0.0.1:" + std::to_string(camera.port()) + options.path;
        const std::vector<Case> cases = {
            {"tcp", camera.url(false), false},  {"tcp", wrongUrl, false},         {"tcp", camera.url(true), true},
            {"http", camera.url(false), false}, {"http", camera.url(true), true},
        };
        // The codec name is already known from the session description, so the probing is cut to
        // the minimum and each case stays short.
        for (const auto& c : cases) {
            auto result = probeCamera(
                c.url, c.transport,
                {"-analyzeduration", "0", "-probesize", "32", "-show_entries", "stream=codec_name", "-of", "compact"});
            ASSERT_TRUE(result.finished) << auth << " " << c.url;
            EXPECT_EQ(result.exitStatus == 0, c.accepted) << auth << " " << c.transport << " " << c.url;
            // A rejected case must show the 401 itself. A failed exit alone would also come from a
            // refused connection or a timeout.
            if (c.accepted)
                EXPECT_NE(result.standardOutput.find("codec_name=h264"), std::string::npos) << result.standardOutput;
            else
                EXPECT_NE(result.standardError.find("401"), std::string::npos) << result.standardError;
        }
    }
}

// A minimal interleaved RTSP client on a blocking socket: requests with the
// authorization line, replies parsed between interleaved frames.
class RawRtspClient {
public:
    explicit RawRtspClient(HttpAuthorization authorization) : auth(std::move(authorization)) {}
    // The client owns its socket. A copy would close the same descriptor a second time, so pass
    // clients by reference or pointer, as the tests do.
    ~RawRtspClient() {
        if (fd >= 0)
            ::close(fd);
    }

    // Call it once per client, since it overwrites fd. The destructor closes the socket also when
    // connecting has failed.
    bool connect(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without this limit a silent camera would block recv() forever. With it, receive() fails
        // after 10 s and the test ends with an error.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    // Sends a request and reads its reply; frames met before it are counted.
    bool request(const std::string& method, const std::string& uri, const std::string& headers = "",
                 const std::string& body = "") {
        return send(method, uri, headers, body) && readReply();
    }

    // Sends without waiting for the answer, so that a test can do other things before it calls
    // readReply(). Each line in `headers` must bring its own CRLF, because the text is inserted as
    // it is. CSeq starts at 1 and grows with each request.
    bool send(const std::string& method, const std::string& uri, const std::string& headers = "",
              const std::string& body = "") {
        // The authorization gets the same method and URI as the request line, because a Digest
        // response is computed over both.
        std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" +
                           auth.getHeader(method, uri) + headers;
        // Stays out until the caller has stored the id from the SETUP reply. Nothing in this class
        // fills it in.
        if (!session.empty())
            text += "Session: " + session + "\r\n";
        if (!body.empty())
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        // MSG_NOSIGNAL turns a connection closed by the camera into a false result instead of a
        // SIGPIPE that would end the test program. A partial write counts as a failure too.
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Reads the reply to the request sent last; frames met before it are
    // counted.
    bool readReply() {
        for (;;) {
            // At a message boundary a "$" starts an interleaved frame and anything else starts a
            // reply. If the reply or the frame is still incomplete, control falls through to
            // receive() and the loop tries again with more bytes.
            if (!buffer.empty() && buffer[0] != '$') {
                // A reply with another CSeq is a failure and is not skipped, so only one request
                // may be outstanding at a time.
                if (reply.parse(buffer))
                    return reply.getHeader("cseq") == std::to_string(cseq);
            } else if (takeFrame()) {
                continue;
            }
            if (!receive())
                return false;
        }
    }

    // Reads interleaved frames until one video frame (RTP marker) has ended.
    bool readVideoFrame() {
        for (;;) {
            size_t before = videoFrames;
            // Stops right after the packet that ends a frame and leaves the rest in the buffer. So
            // lastFrameHadIdr still describes exactly the frame this call has read.
            while (takeFrame()) {
                if (videoFrames != before)
                    return true;
            }
            if (!buffer.empty() && buffer[0] != '$')
                return false; // no request of ours is pending
            if (!receive())
                return false;
        }
    }

    // Reads interleaved frames (no request pending) until `done` holds or
    // the time is up, also while nothing comes; false on a reply or error.
    template <typename Done>
    bool readUntil(Done done, std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        for (;;) {
            // All complete frames are taken first, so `done` sees current counters and a reply, if
            // there is one, stands at the front of the buffer.
            while (takeFrame()) {
            }
            if (!buffer.empty() && buffer[0] != '$')
                return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // True also means that the time ran out, so a caller that needs the condition has to
            // check it again.
            if (done() || left.count() <= 0)
                return true;
            pollfd readable{fd, POLLIN, 0};
            // The remaining time was rounded down to whole milliseconds. Adding one keeps poll()
            // from waking just short of the end. An interrupted wait goes round the loop with the
            // time computed anew.
            const int ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0 && !receive())
                return false;
        }
    }

    // Reads interleaved frames for the given time (no request pending).
    bool readFor(std::chrono::milliseconds span) {
        return readUntil([] { return false; }, span);
    }

    // Public because a test has to hand it the challenge from a 401 reply before repeating the
    // request.
    HttpAuthorization auth;
    // Holds the reply parsed last, so read what you need from it before the next request.
    RtspMessage reply;
    std::string session;
    // Counts frames that have ended, not packets: one frame may be spread over many RTP packets.
    size_t videoFrames = 0;
    size_t audioPackets = 0;
    bool lastFrameHadIdr = false;

private:
    bool receive() {
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        // Zero means the camera closed the connection, and a negative result includes the 10 s
        // timeout. The 4 MiB bound stops the buffer from growing without end when its front never
        // becomes a complete frame or reply.
        if (n <= 0 || buffer.size() > (1u << 22))
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // Removes one complete frame from the front of the buffer, or returns false and leaves the
    // buffer alone. The header is "$", the channel and a 16-bit big-endian length: 0x05 0xDC means
    // 1500 bytes of payload, 1504 in all. The casts matter because char may be signed, which would
    // make 0xDC negative.
    bool takeFrame() {
        if (buffer.size() < 4 || buffer[0] != '$')
            return false;
        size_t size = static_cast<uint8_t>(buffer[2]) << 8 | static_cast<uint8_t>(buffer[3]);
        if (buffer.size() < 4 + size)
            return false;
        // Channels 0 and 2 are the RTP channels the tests ask for in SETUP, so the numbers there
        // and here must agree. Frames on other channels, such as RTCP on 1 and 3, are dropped
        // uncounted. A packet of 12 bytes or less has no payload after the fixed RTP header.
        if (buffer[1] == 0 && size > 12)
            onVideoRtp(buffer.substr(4, size));
        audioPackets += buffer[1] == 2;
        buffer.erase(0, 4 + size);
        return true;
    }

    void onVideoRtp(const std::string& rtp) {
        // The payload follows the 12 fixed bytes, 4 bytes per contributing source and an optional
        // extension, whose length field counts 32-bit words without its own 4-byte header. With no
        // sources and an extension length of 1, it starts at 12 + 4 + 4 = 20.
        size_t offset = 12 + 4 * (static_cast<uint8_t>(rtp[0]) & 0x0f);
        if ((rtp[0] & 0x10) && rtp.size() >= offset + 4)
            offset += 4 + 4 * (static_cast<uint8_t>(rtp[offset + 2]) << 8 | static_cast<uint8_t>(rtp[offset + 3]));
        if (offset >= rtp.size())
            return;
        // The low five bits are the H.264 NAL unit type. Type 5 is a slice of an IDR picture,
        // which is what makes a frame a key frame here.
        int type = rtp[offset] & 0x1f;
        if (type == 28 && offset + 1 < rtp.size())
            type = rtp[offset + 1] & 0x1f; // FU-A: the fragmented unit's type
        if (type == 24) {                  // STAP-A: look at each unit
            // Each unit has a 16-bit size before it, so pos + 2 is its type byte and the step is 2
            // + length.
            for (size_t pos = offset + 1; pos + 2 < rtp.size();) {
                size_t length = static_cast<uint8_t>(rtp[pos]) << 8 | static_cast<uint8_t>(rtp[pos + 1]);
                if ((rtp[pos + 2] & 0x1f) == 5)
                    idrInFrame = true;
                pos += 2 + length;
            }
        } else if (type == 5) {
            idrInFrame = true;
        }
        // The marker bit is set on the last packet of a frame. The flag is gathered over all
        // packets of the frame, so it is handed over and cleared only here.
        if (rtp[1] & 0x80) {
            ++videoFrames;
            lastFrameHadIdr = idrInFrame;
            idrInFrame = false;
        }
    }

    int fd = -1;
    unsigned cseq = 0;
    // Bytes received but not yet used. Frames and replies are taken from its front, so it has to
    // begin at a message boundary whenever a read method looks at it.
    std::string buffer;
    bool idrInFrame = false;
};

// Against a Digest camera with a long GOP: our own authorization passes its
// check, and "Renew-Stream: yes" is answered 200 and brings a key frame long
// before the GOP would.
TEST(TestCameraTest, RenewStreamForcesAKeyFrame) {
    TestCameraOptions options;
    options.auth = "digest";
    options.password = "se cret:w@rd";
    options.gop = 250;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();

    // Credentials as the media server takes them: from the URL.
    Url url(camera.url(true));
    // Shows that the escaped characters of the password come back from the URL unchanged.
    // Otherwise a later 401 would have an unclear cause.
    ASSERT_EQ(url.authorization.password, options.password);
    RawRtspClient player(url.authorization);
    ASSERT_TRUE(player.connect(camera.port()));
    // The request line names the stream without the user and password, which travel in the
    // authorization header.
    std::string requestUrl = url.toString(Url::PartScheme | Url::PartHost | Url::PartPort | Url::PartPath);

    // The first DESCRIBE is meant to fail: its 401 carries the challenge without which no Digest
    // response can be computed. The same request is then repeated with the answer.
    ASSERT_TRUE(player.request("DESCRIBE", requestUrl, "Accept: application/sdp\r\n"));
    ASSERT_EQ(player.reply.getStatusCode(), 401u);
    player.auth.parseChallenge(player.reply.getHeader("www-authenticate"));
    ASSERT_TRUE(player.request("DESCRIBE", requestUrl, "Accept: application/sdp\r\n"));
    ASSERT_EQ(player.reply.getStatusCode(), 200u) << player.reply.getHead();
    EXPECT_NE(player.reply.getBody().find("m=video"), std::string::npos);
    std::string base = player.reply.getHeader("content-base");
    ASSERT_FALSE(base.empty());

    ASSERT_TRUE(player.request("SETUP", base + "stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_EQ(player.reply.getStatusCode(), 200u) << player.reply.getHead();
    // The header may carry parameters after the id, as in "1234;timeout=60", and only "1234" may
    // be sent back. Without a ";" find() gives npos and the whole value is kept.
    player.session = player.reply.getHeader("session").substr(0, player.reply.getHeader("session").find(';'));
    ASSERT_TRUE(player.request("PLAY", requestUrl, "Range: npt=0.000-\r\n"));
    ASSERT_EQ(player.reply.getStatusCode(), 200u) << player.reply.getHead();

    // The stream starts with a key frame; then a few ordinary frames.
    ASSERT_TRUE(player.readVideoFrame());
    EXPECT_TRUE(player.lastFrameHadIdr);
    // Shows that key frames do not come by themselves this early, so that the one after the
    // request can be put down to the request.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(player.readVideoFrame());
        EXPECT_FALSE(player.lastFrameHadIdr) << "frame " << i;
    }

    ASSERT_TRUE(
        player.request("SET_PARAMETER", requestUrl, "Content-Type: text/parameters\r\n", "Renew-Stream: yes\r\n"));
    EXPECT_EQ(player.reply.getStatusCode(), 200u) << player.reply.getHead();
    EXPECT_TRUE(camera.waitForOutput("RENEW-STREAM"));
    // Counted from here because request() may already have taken frames that arrived before its
    // reply. The limit of 25 frames is a tenth of the GOP, so a regular key frame is not due yet.
    size_t requested = player.videoFrames;
    bool keyFrame = false;
    while (!keyFrame && player.videoFrames < requested + 25) {
        ASSERT_TRUE(player.readVideoFrame());
        keyFrame = player.lastFrameHadIdr;
    }
    EXPECT_TRUE(keyFrame) << "no key frame within 25 frames of the request (GOP 250)";

    // Any other parameter is not understood.
    ASSERT_TRUE(player.request("SET_PARAMETER", requestUrl, "Content-Type: text/parameters\r\n", "foo: bar\r\n"));
    EXPECT_EQ(player.reply.getStatusCode(), 451u);
    ASSERT_TRUE(player.request("TEARDOWN", requestUrl));
    EXPECT_EQ(player.reply.getStatusCode(), 200u);
}

// SETUP of both streams (video on channel 0, audio on 2) and PLAY after the
// DESCRIBE sent last, each answered 200.
testing::AssertionResult playBoth(RawRtspClient& player, const std::string& url) {
    // Only reads, because the caller has sent the DESCRIBE itself. No other request may be sent in
    // between, or the CSeq would not match.
    if (!player.readReply() || player.reply.getStatusCode() != 200)
        return testing::AssertionFailure() << "DESCRIBE: " << player.reply.getHead();
    const std::string base = player.reply.getHeader("content-base");
    if (!player.request("SETUP", base + "stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") ||
        player.reply.getStatusCode() != 200)
        return testing::AssertionFailure() << "SETUP video: " << player.reply.getHead();
    // Must come before the second SETUP, so that send() adds the id and the audio joins the
    // session of the video.
    player.session = player.reply.getHeader("session").substr(0, player.reply.getHeader("session").find(';'));
    if (!player.request("SETUP", base + "stream=1", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n") ||
        player.reply.getStatusCode() != 200)
        return testing::AssertionFailure() << "SETUP audio: " << player.reply.getHead();
    if (!player.request("PLAY", url, "Range: npt=0.000-\r\n") || player.reply.getStatusCode() != 200)
        return testing::AssertionFailure() << "PLAY: " << player.reply.getHead();
    return testing::AssertionSuccess();
}

// Stopped, the camera sends its sessions no video, and no audio unless told
// to stop the video alone, while it still answers them; a session that
// starts meanwhile gets under way once it resumes, and all of it comes again.
TEST(TestCameraTest, StoppedMediaSendsNothingOfWhatStopsUntilResumed) {
    for (const bool videoValve : {true, false}) {
        SCOPED_TRACE(videoValve ? "video alone" : "video and audio");
        TestCameraOptions options;
        options.videoValve = videoValve;
        TestCamera camera(options);
        ASSERT_TRUE(camera.start()) << camera.errorOutput();
        const std::string url = camera.url();
        RawRtspClient player{HttpAuthorization()};
        ASSERT_TRUE(player.connect(camera.port()));
        ASSERT_TRUE(player.send("DESCRIBE", url, "Accept: application/sdp\r\n"));
        ASSERT_TRUE(playBoth(player, url));
        ASSERT_TRUE(player.readVideoFrame());

        ASSERT_TRUE(camera.stopMedia(true));
        // What was on its way when it stopped.
        ASSERT_TRUE(player.readFor(std::chrono::milliseconds(300)));
        // A media that starts while stopped gets under way once resumed:
        // till then the stopped stream holds its DESCRIBE's answer back.
        RawRtspClient late{HttpAuthorization()};
        ASSERT_TRUE(late.connect(camera.port()));
        ASSERT_TRUE(late.send("DESCRIBE", url, "Accept: application/sdp\r\n"));
        // Taken after the 300 ms of draining. Packets still under way when the media stopped would
        // otherwise look like media sent while stopped.
        const size_t frames = player.videoFrames;
        const size_t packets = player.audioPackets;
        ASSERT_TRUE(player.readFor(std::chrono::seconds(2)));
        EXPECT_EQ(player.videoFrames, frames);
        if (videoValve) {
            // AAC of 1024 samples at 48 kHz: about 94 packets in 2 s.
            EXPECT_GE(player.audioPackets, packets + 50);
        } else {
            EXPECT_EQ(player.audioPackets, packets);
        }
        // readFor() returns false as soon as a reply stands in the buffer, so true means silence.
        // By now the camera has had more than 2 s to answer this DESCRIBE.
        EXPECT_TRUE(late.readFor(std::chrono::milliseconds(100))) << "answered while stopped";

        ASSERT_TRUE(camera.stopMedia(false));
        // The held-back DESCRIBE answer is read in here first, then the session is set up as
        // usual.
        ASSERT_TRUE(playBoth(late, url));
        for (RawRtspClient* client : {&player, &late}) {
            const size_t before = client->videoFrames;
            const size_t beforeAudio = client->audioPackets;
            ASSERT_TRUE(client->readUntil(
                [&] { return client->videoFrames >= before + 10 && client->audioPackets >= beforeAudio + 10; },
                std::chrono::seconds(10)));
            // readUntil() also returns true when its 10 s are over, so the counts decide whether
            // the media really came back.
            EXPECT_GE(client->videoFrames, before + 10);
            EXPECT_GE(client->audioPackets, beforeAudio + 10);
        }
    }
}

TEST(TestCameraTest, RestartsOnTheSamePort) {
    TestCameraOptions options;
    options.audio = false;
    TestCamera camera(options);
    ASSERT_TRUE(camera.start()) << camera.errorOutput();
    // Kept before stopping, to be asked for again in the second start.
    int port = camera.port();
    camera.stop();
    EXPECT_FALSE(camera.isRunning());
    // Nothing may answer on the port between the two runs. That way the successful probe at the
    // end can only come from the restarted camera.
    auto refused = probeCamera(camera.url(), "tcp", {"-show_entries", "stream=codec_name", "-of", "compact"});
    EXPECT_NE(refused.exitStatus, 0);
    ASSERT_TRUE(camera.start(port)) << camera.errorOutput();
    EXPECT_EQ(camera.port(), port);
    auto result =
        probeCamera(camera.url(), "tcp",
                {"-analyzeduration", "0", "-probesize", "32", "-show_entries", "stream=codec_name", "-of", "compact"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
}

} // namespace
