/*
 * Writes a shell script in the discovery tool's place, points the package root at its folder while
 * a new scanner makes its first scan, and then resets the root.
 */
#include "testSupport/discoveryFinding.h"

#include "packageFolder.h"
#include "testSupport/tempDir.h"

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

std::shared_ptr<NetworkScanner> discoveryFinding(const std::string& toolLine) {
    TempDir package("kestrova_discovery_package");
    std::filesystem::create_directories(package.path() + "/tools");
    // The line stands between single quotes in the script, so it must not contain one itself.
    const std::string tool = package.writeFile("tools/mDNSClient", "#!/bin/sh\necho '" + toolLine + "'\n");
    ::chmod(tool.c_str(), 0755);
    PackageFolder::setRoot(package.path());
    auto scanner = std::make_shared<NetworkScanner>();
    // The tool goes with the folder: its first scan must be over.
    scanner->waitUntilScanned(std::chrono::seconds(150));
    PackageFolder::setRoot("");
    return scanner;
}
