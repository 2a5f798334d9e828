/*
 * Speaks RTSP as a client and takes the received bytes apart into replies and interleaved frames.
 * Both readers look only at the front of stream.data and erase just the message they return, so a
 * test has to ask for messages in the order they arrive. Their waiting happens in loop.runUntil,
 * whose condition polls the socket and tries to parse again. play() builds a whole session from
 * request() and readReply().
 */
#include "testSupport/rtspTestClient.h"

namespace {

uint16_t readU16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

uint32_t readU32(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(readU16(bytes, at)) << 16) | readU16(bytes, at + 2);
}

} // namespace

std::string RtspTestClient::Reply::header(const std::string& name) const {
    // The leading line break ties the match to the start of a header line, so a name that ends
    // another header's name is not found by mistake.
    const std::string needle = "\r\n" + name + ": ";
    const size_t at = head.find(needle);
    if (at == std::string::npos)
        return "";
    const size_t start = at + needle.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

uint16_t RtspTestClient::Frame::sequence() const {
    // Too short a packet gives 0, which is also a valid sequence number.
    return packet.size() >= 4 ? readU16(packet, 2) : 0;
}

uint32_t RtspTestClient::Frame::timestamp() const {
    return packet.size() >= 8 ? readU32(packet, 4) : 0;
}

uint8_t RtspTestClient::Frame::payloadType() const {
    return packet.size() >= 2 ? static_cast<uint8_t>(packet[1] & 0x7F) : 0;
}

int RtspTestClient::Frame::nalType() const {
    // 12 bytes of fixed RTP header and at least one of payload.
    if (packet.size() < 13)
        return -1;
    // The low four bits of the first byte count the 4-byte CSRC entries: 0x82 puts the payload at
    // 12 + 8 = 20.
    const size_t header = 12 + 4 * (static_cast<uint8_t>(packet[0]) & 0x0F);
    if (packet.size() <= header)
        return -1;
    const int type = static_cast<uint8_t>(packet[header]) & 0x1F;
    // In an FU-A fragment (type 28) the second byte carries the type of the fragmented unit: 7C 85
    // gives 28, then 5.
    if (type == 28 && packet.size() > header + 1)
        return static_cast<uint8_t>(packet[header + 1]) & 0x1F;
    return type;
}

bool RtspTestClient::connect(int port, int receiveBufferBytes) {
    return stream.connect(port, "127.0.0.1", receiveBufferBytes);
}

void RtspTestClient::close() {
    stream.close();
}

bool RtspTestClient::send(const std::string& bytes) {
    // Only the loop runs while the socket is full: this player reads when told.
    return stream.send(bytes, [this] { loop.runOnce(); });
}

void RtspTestClient::request(const std::string& method, const std::string& url, const std::string& headers,
                             const std::string& body) {
    // cseq is raised before use, so lastCseq() names the request just sent.
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + headers;
    if (!body.empty())
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    send(text);
}

void RtspTestClient::poll() {
    stream.read();
}

bool RtspTestClient::readReply(Reply& reply, std::chrono::milliseconds limit) {
    // A reference, so erasing from it takes the bytes out of the stream.
    std::string& input = stream.data;
    bool complete = false;
    loop.runUntil(
        [&] {
            poll();
            // Ends the wait with complete still false and leaves the frame in place for
            // readFrame().
            if (!input.empty() && input[0] == '$')
                return true;
            const size_t headEnd = input.find("\r\n\r\n");
            // An incomplete message keeps the wait going unless the connection has ended.
            if (headEnd == std::string::npos)
                return ended();
            // The head is parsed afresh on each pass until the body is in, and play() reuses one
            // Reply, so old values must go.
            reply = Reply();
            reply.head = input.substr(0, headEnd + 4);
            const std::string length = reply.header("Content-Length");
            const size_t bodySize = length.empty() ? 0 : std::stoul(length);
            if (input.size() < headEnd + 4 + bodySize)
                return ended();
            reply.body = input.substr(headEnd + 4, bodySize);
            input.erase(0, headEnd + 4 + bodySize);
            // Skips the 9 characters of "RTSP/1.0 ". Status stays 0 for a message that does not
            // start with them.
            if (reply.head.rfind("RTSP/1.0 ", 0) == 0)
                reply.status = std::atoi(reply.head.c_str() + 9);
            complete = true;
            return true;
        },
        limit);
    return complete;
}

bool RtspTestClient::readFrame(Frame& frame, std::chrono::milliseconds limit) {
    std::string& input = stream.data;
    bool complete = false;
    loop.runUntil(
        [&] {
            poll();
            if (!input.empty() && input[0] != '$')
                return true;
            if (input.size() < 4)
                return ended();
            // The length excludes the 4-byte header: 24 00 00 10 needs 20 bytes in the buffer.
            const size_t size = readU16(input, 2);
            if (input.size() < 4 + size)
                return ended();
            frame.channel = static_cast<uint8_t>(input[1]);
            frame.packet = input.substr(4, size);
            input.erase(0, 4 + size);
            complete = true;
            return true;
        },
        limit);
    return complete;
}

bool RtspTestClient::play(const std::string& url, const std::string& videoTransport, const std::string& audioTransport,
                          const std::string& playHeaders) {
    Reply reply;
    request("OPTIONS", url);
    if (!readReply(reply) || reply.status != 200)
        return false;
    request("DESCRIBE", url, "Accept: application/sdp\r\n");
    if (!readReply(reply) || reply.status != 200)
        return false;
    // Copied, because each SETUP overwrites reply.
    const std::string sdp = reply.body;
    std::string session;
    auto setup = [&](const std::string& medium, const std::string& transport) {
        if (transport.empty())
            return true;
        const size_t section = sdp.find("m=" + medium);
        if (section == std::string::npos)
            return false;
        // Searching from the medium's own line passes over a session-level control attribute above
        // it.
        const size_t control = sdp.find("a=control:", section);
        // 10 is the length of "a=control:". The value is appended to the URL, so "trackID=0"
        // becomes url/trackID=0.
        const std::string value = sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
        request("SETUP", url + "/" + value,
                "Transport: " + transport + "\r\n" + (session.empty() ? "" : "Session: " + session + "\r\n"));
        if (!readReply(reply) || reply.status != 200)
            return false;
        // Drops parameters: "1234;timeout=60" becomes "1234". The next SETUP and PLAY send it,
        // which puts both media in one session.
        session = reply.header("Session").substr(0, reply.header("Session").find(';'));
        return true;
    };
    if (!setup("video", videoTransport) || !setup("audio", audioTransport))
        return false;
    request("PLAY", url, "Session: " + session + "\r\n" + playHeaders);
    return true;
}

bool RtspTestClient::waitForEnd(std::chrono::milliseconds limit) {
    return loop.runUntil(
        [&] {
            // What arrives meanwhile is kept and can be seen through pending().
            poll();
            return ended();
        },
        limit);
}
