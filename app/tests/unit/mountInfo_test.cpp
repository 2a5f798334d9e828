// Lines of /proc/<pid>/mountinfo as the kernel writes them, escaped paths,
// and lines that are cut or damaged.
#include "runtime/mountInfo.h"
#include "runtime/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

TEST(MountInfo, ParsesTheFieldsOfWellFormedLines) {
    struct Case {
        std::string line;
        unsigned mountId, parentId, major, minor;
        std::string root, mountPoint, type, source;
    };
    const std::vector<Case> cases = {
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", 36, 35, 98, 0, "/mnt1",
         "/mnt2", "ext3", "/dev/root"},
        // No optional fields at all, several of them.
        {"22 1 0:21 / /proc rw,nosuid - proc proc rw", 22, 1, 0, 21, "/", "/proc", "proc", "proc"},
        {"30 22 0:5 / /dev/shm rw shared:7 master:2 propagate_from:1 - tmpfs tmpfs rw", 30, 22, 0, 5, "/", "/dev/shm",
         "tmpfs", "tmpfs"},
        // Blank, tab, newline and backslash in paths are octal escapes.
        {R"(40 22 0:55 / /var/spool/storage/SD\040DISK rw - tmpfs none rw)", 40, 22, 0, 55, "/",
         "/var/spool/storage/SD DISK", "tmpfs", "none"},
        {R"(41 22 259:3 /a\011b /m\012n\134o rw - ext4 /dev/x\040y rw)", 41, 22, 259, 3, "/a\tb", "/m\nn\\o", "ext4",
         "/dev/x y"},
        // A backslash that starts no complete escape stays as it is.
        {R"(42 22 8:1 / /a\04 rw - ext4 /dev/sda1 rw)", 42, 22, 8, 1, "/", R"(/a\04)", "ext4", "/dev/sda1"},
        {R"(43 22 8:1 / /a\400\x\ rw - ext4 s rw)", 43, 22, 8, 1, "/", R"(/a\400\x\)", "ext4", "s"},
        // Large device numbers (the minor has 20 bits).
        {"44 22 4095:1048575 / /big rw - xfs /dev/big rw", 44, 22, 4095, 1048575, "/", "/big", "xfs", "/dev/big"},
        // The super options may be missing; an empty source stays empty.
        {"45 22 0:60 / /n rw - tmpfs ", 45, 22, 0, 60, "/", "/n", "tmpfs", ""},
    };
    for (const Case& c : cases) {
        const std::optional<MountInfoEntry> entry = parseMountInfoLine(c.line);
        ASSERT_TRUE(entry.has_value()) << c.line;
        EXPECT_EQ(entry->mountId, c.mountId) << c.line;
        EXPECT_EQ(entry->parentId, c.parentId) << c.line;
        EXPECT_EQ(entry->major, c.major) << c.line;
        EXPECT_EQ(entry->minor, c.minor) << c.line;
        EXPECT_EQ(entry->root, c.root) << c.line;
        EXPECT_EQ(entry->mountPoint, c.mountPoint) << c.line;
        EXPECT_EQ(entry->fileSystemType, c.type) << c.line;
        EXPECT_EQ(entry->source, c.source) << c.line;
    }
}

TEST(MountInfo, RefusesLinesThatAreNotMountInfo) {
    const std::vector<std::string> lines = {
        "",
        " ",
        "36 35 98:0 /mnt1 /mnt2",
        // Cut before the type or the source.
        "36 35 98:0 /mnt1 /mnt2 rw -",
        "36 35 98:0 /mnt1 /mnt2 rw - ext3",
        // No separator.
        "36 35 98:0 /mnt1 /mnt2 rw master:1 ext3 /dev/root rw",
        // The options field missing puts the separator too early.
        "36 35 98:0 / /mnt2 - ext3 /dev/root rw",
        // Device numbers that are not numbers, or too large.
        "36 35 98 / /mnt2 rw - ext3 /dev/root rw",
        "36 35 98: / /mnt2 rw - ext3 /dev/root rw",
        "36 35 :0 / /mnt2 rw - ext3 /dev/root rw",
        "36 35 -1:0 / /mnt2 rw - ext3 /dev/root rw",
        "36 35 +1:0 / /mnt2 rw - ext3 /dev/root rw",
        "36 35 1:2:3 / /mnt2 rw - ext3 /dev/root rw",
        "36 35 99999999999:0 / /mnt2 rw - ext3 /dev/root rw",
        "x 35 98:0 / /mnt2 rw - ext3 /dev/root rw",
        "36 3x5 98:0 / /mnt2 rw - ext3 /dev/root rw",
        // Empty paths (two blanks).
        "36 35 98:0  /mnt2 rw - ext3 /dev/root rw",
        "36 35 98:0 /  rw - ext3 /dev/root rw",
    };
    for (const std::string& line : lines)
        EXPECT_FALSE(parseMountInfoLine(line).has_value()) << line;
}

// Every line the kernel gives this process parses, and the root folder's
// device is among them at "/".
TEST(MountInfo, ParsesThisProcessesMountTable) {
    const std::string text = Utils::readFile("/proc/self/mountinfo");
    ASSERT_FALSE(text.empty());
    std::vector<std::string> lines;
    Utils::split(text, '\n', lines);
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);
    bool rootFound = false;
    for (const std::string& line : lines) {
        const std::optional<MountInfoEntry> entry = parseMountInfoLine(line);
        ASSERT_TRUE(entry.has_value()) << line;
        if (entry->mountPoint == "/" && entry->major == ::major(root.st_dev) && entry->minor == ::minor(root.st_dev))
            rootFound = true;
    }
    EXPECT_TRUE(rootFound) << text;
}

} // namespace
