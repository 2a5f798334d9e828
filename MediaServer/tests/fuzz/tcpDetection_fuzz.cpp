#include "tcp/tcpServerConnection.h"
#include "utils/stringUtils.h"

#include <cstdlib>
#include <string>

// Protocol detection of the first bytes of a connection: whatever arrives, a
// verdict comes out, the log text stays bounded and on one line, and an
// identified request keeps its verdict when more bytes follow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Verdict = TcpServerConnection::Detection::Verdict;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto detection = TcpServerConnection::detect(input);

    if (detection.reason.size() > maxLoggedPeerInput + 64)
        abort();
    if (detection.reason.find_first_of("\r\n") != std::string::npos)
        abort();
    if ((detection.verdict == Verdict::Refused) == detection.reason.empty())
        abort();
    if (detection.verdict == Verdict::WebSocket && detection.protocol != "rtp" && detection.protocol != "rtsp" &&
        detection.protocol != "audio-push")
        abort();
    if (detection.verdict == Verdict::NeedMore && input.find("\r\n\r\n") != std::string::npos)
        abort();

    // Bytes after a complete head never change what the head was.
    if (detection.verdict == Verdict::Rtsp && input.size() + 4 < TcpServerConnection::maxDetectionInput) {
        const auto longer = TcpServerConnection::detect(input + "tail");
        if (longer.verdict != Verdict::Rtsp)
            abort();
    }
    return 0;
}
