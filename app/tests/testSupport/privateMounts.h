#pragma once

#include <functional>
#include <optional>
#include <string>

// Runs `body` in a forked child that has a mount namespace of its own, so it
// can mount file systems (a tmpfs of known size, a /dev of its own) that no
// other process sees. Returns what `body` returned, or nothing when the
// machine does not allow a private mount namespace (not root, or a
// container without the capability).
std::optional<std::string> runWithPrivateMounts(const std::function<std::string()>& body);
