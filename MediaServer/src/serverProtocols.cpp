#include "communication/protocolFactory.h"
#include "rtsp/rtspServerConnection.h"
#include "switcher/audioPushServerConnection.h"
#include "websocket/rtpServerConnection.h"

void ProtocolFactory::registerDefaults() {
    // Plain RTSP, RTSP in a WebSocket and the HTTP tunnel.
    registerType<RtspServerConnection>(ServerProtocol::Rtsp);
    registerType<RtpServerConnection>(ServerProtocol::Rtp);
    registerType<AudioPushServerConnection>(ServerProtocol::AudioPush);
}

namespace {

// The transports find the server's protocols in place before main runs.
struct DefaultProtocols {
    DefaultProtocols() { ProtocolFactory::registerDefaults(); }
} defaultProtocols;

} // namespace
