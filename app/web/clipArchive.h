#pragma once

#include <cstdint>
#include <set>
#include <string>

// Reads an uploaded clip archive (a tar file) and writes only the wanted
// members, as plain files, into a folder. Links, devices and every other
// member type are never made: a wanted member that is not a regular file is
// an error, unwanted members are skipped. The archive comes from outside, so
// every header field is checked against the file before it is used.
namespace ClipArchive {

struct Result {
    bool ok = false;
    // Set when a write failed for lack of space (ENOSPC, EDQUOT, EFBIG).
    bool noSpace = false;
    std::string error; // why it failed
    std::set<std::string> extracted;
};

// `archiveFd` is read from its current offset to its end. Each wanted member
// lands at `folder` + "/" + its name (leading "./" removed); the members'
// data written in total stays within `maxBytes`. A member present twice is
// written as the last copy, as tar does.
Result extract(int archiveFd, const std::string& folder, const std::set<std::string>& wanted, uint64_t maxBytes);

} // namespace ClipArchive
