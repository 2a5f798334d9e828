#pragma once

#include "streams/streamResult.h"

#include <memory>
#include <string>

// The operations that make live streams, shared by the control API and the
// protocol handlers that make a stream for their first player.

// Builds, registers and starts one pulled live stream: its transport (as
// makeStreamTransport), an RtspClient for the media of `channel` and an
// RtpBuffer, wired and listened to by the new ConnectionLive, which is put
// into ServerContext::liveConnections before the handshake starts. 200 "OK"
// means started, not that the source answered; 409 "Stream name already
// exists"; 400 when the URL or the proxy port cannot be used.
StreamResult addLiveStream(const std::string& rtspUrl, const std::string& streamName, const std::string& protocol,
                           const std::string& proxyAddress, int proxyPort, bool keepAlive, bool listed,
                           const std::string& channel, const std::string& userId);
