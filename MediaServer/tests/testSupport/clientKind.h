#pragma once

#include "communication/clientConnectionBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The three client transports that share the client socket, as a test
// parameter: plain TCP, the HTTP tunnel and WebSocket.
enum class ClientKind { Tcp, Http, Ws };

// A client of the kind to host:port; the tunnel and WebSocket ask for
// "/cam" and name `hostHeader` as their host.
std::shared_ptr<ClientConnectionBase> makeClientOf(ClientKind kind, const std::string& host, int port,
                                                   const std::string& hostHeader);
// What its log lines start with: "tcpClient", "httpClient", "wsClient".
std::string logNameOf(ClientKind kind);
// The parameter's name in a test's name.
std::string clientKindName(const ::testing::TestParamInfo<ClientKind>& info);
