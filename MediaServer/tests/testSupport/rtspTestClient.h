#pragma once

#include "testSupport/loopbackStream.h"
#include "testSupport/testEventLoop.h"

#include <chrono>
#include <cstdint>
#include <string>

// A raw RTSP player over one TCP socket, for checking the server's replies
// and interleaved frames byte by byte. It reads only when asked to, so a test
// can make it a player that stops reading; a small receive buffer makes the
// socket fill up sooner. Waiting pumps the test's loop.
class RtspTestClient {
public:
    struct Reply {
        std::string head;
        std::string body;
        int status = 0;
        // Value of the first header of that name (case as written), "" if none.
        std::string header(const std::string& name) const;
    };
    struct Frame {
        uint8_t channel = 0;
        std::string packet; // RTP or RTCP, without the 4-byte interleaved header
        uint16_t sequence() const;
        uint32_t timestamp() const;
        uint8_t payloadType() const;
        uint8_t rtcpType() const { return packet.size() > 1 ? static_cast<uint8_t>(packet[1]) : 0; }
        // The first NAL unit type of an H.264 payload (FU-A: the fragment's type).
        int nalType() const;
    };

    explicit RtspTestClient(TestEventLoop& loop) : loop(loop) {}
    RtspTestClient(const RtspTestClient&) = delete;
    RtspTestClient& operator=(const RtspTestClient&) = delete;

    bool connect(int port, int receiveBufferBytes = 0);
    void close();
    bool send(const std::string& bytes);
    // Sends "<method> <url> RTSP/1.0", CSeq (counting from 1), the extra
    // header lines (each ending "\r\n") and the body with its length.
    void request(const std::string& method, const std::string& url, const std::string& headers = "",
                 const std::string& body = "");
    // The next message in the stream must be a reply; false when a frame
    // comes first or nothing complete arrives in time.
    bool readReply(Reply& reply, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next interleaved frame, skipping nothing.
    bool readFrame(Frame& frame, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs OPTIONS, DESCRIBE and one SETUP per given transport (none for an
    // empty one) and sends PLAY, whose reply is left to the caller (it comes
    // with the media); false at the first reply that is not 200.
    bool play(const std::string& url, const std::string& videoTransport, const std::string& audioTransport,
              const std::string& playHeaders = "");
    // Throws away what has arrived (a player that reads but does not look).
    void discard() {
        poll();
        stream.data.clear();
    }
    // Reads what has arrived without waiting.
    void poll();
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool ended() const { return stream.ended(); }
    // Bytes received and not yet taken by readReply or readFrame.
    const std::string& pending() const { return stream.data; }
    int lastCseq() const { return cseq; }

private:
    TestEventLoop& loop;
    LoopbackStream stream;
    int cseq = 0;
};
