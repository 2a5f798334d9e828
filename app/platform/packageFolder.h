#pragma once

#include <string>

// The application package's folder. On a camera it is fixed by the platform;
// here it can be moved (option or environment) so that a demo set-up and each
// test run have a folder of their own. The folder holds "tools/" (the media
// server and the helper programs), "localdata/" (configuration files) and the
// package's install script.
namespace PackageFolder {

inline constexpr const char* kDefaultRoot = "/usr/local/packages/kestrova/";
// Environment variable read when no root was set explicitly.
inline constexpr const char* kRootVariable = "KESTROVA_PACKAGE_ROOT";

// The package root, always ending with "/".
std::string root();
// Sets the root (a missing trailing "/" is added); an empty path restores the
// default (or the environment's choice).
void setRoot(const std::string& path);
// root() + relative
std::string path(const std::string& relative);

} // namespace PackageFolder
