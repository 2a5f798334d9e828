#pragma once

#include "output/networkScanner.h"

#include <memory>
#include <string>

// Camera discovery as the application runs it, with a discovery tool of the
// test's own that prints `toolLine` (name;address;port lines), as the cameras
// on the network would announce themselves.
std::shared_ptr<NetworkScanner> discoveryFinding(const std::string& toolLine);
