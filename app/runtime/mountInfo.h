#pragma once

#include <optional>
#include <string>
#include <string_view>

// One line of /proc/<pid>/mountinfo:
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw
// (mount id, parent id, major:minor, root, mount point, options, optional
// fields up to "-", file system type, source, super options). Path fields
// come with the kernel's octal escapes (a blank as \040) decoded.
struct MountInfoEntry {
    unsigned mountId = 0;
    unsigned parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;
    std::string mountPoint;
    std::string fileSystemType;
    std::string source;
};

// Nothing when the line does not have the form above (fields missing, a
// number that is not one or does not fit, no "-" separator).
std::optional<MountInfoEntry> parseMountInfoLine(std::string_view line);

// Decodes "\ooo" (three octal digits, at most \377); any other backslash is
// kept as it is.
std::string decodeMountInfoField(std::string_view field);
