// Clip storage: the flash and SD card clip folders, the SD card check against
// real mounts (a tmpfs in a mount namespace of the test's own), clip names
// and the removal of a clip's files.
#include "packageFolder.h"
#include "sdCardFolder.h"
#include "testSupport/privateMounts.h"
#include "testSupport/tempDir.h"
#include "web/httpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The error text of getClipsDirectory, "" when it returned.
std::string clipsDirectoryError(const std::string& storage, std::string* folder = nullptr) {
    try {
        const std::string result = HttpServer::getClipsDirectory(storage);
        if (folder)
            *folder = result;
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// Package and SD card folders of the test's own, restored afterwards.
class ClipStorage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(dir.file("package").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("package/localdata").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("SD_DISK").c_str(), 0755), 0);
        PackageFolder::setRoot(dir.file("package"));
        SdCardFolder::setRoot(dir.file("SD_DISK/kestrova"));
    }
    void TearDown() override {
        PackageFolder::setRoot("");
        SdCardFolder::setRoot("");
    }

    TempDir dir{"kestrova_clips"};
};

TEST(ClipNames, OnlyNamesThatStayInTheirFolderAreSafe) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},
        {"Clip 1", true},
        {"my_clip-2", true},
        {"silence", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"../a", false},
        {"a/b", false},
        {"/a", false},
        {"a.b", false},
        {"a%2F", false},
        {"%s", false},
        {"a\\b", false},
        {"a\nb", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
        {"a*", false},
        {"a'b", false},
        {"$(id)", false},
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(HttpServer::isSafeClipName(name), safe) << name;
}

TEST_F(ClipStorage, RemovalDeletesTheSixFilesOfTheClipOnly) {
    const std::string folder = dir.file("clips/");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::vector<std::string> clipFiles = {"a b.jpg",  "a b.json",  "a b_tr.json", "a b_server_info.json",
                                                "a b.rtp", "a b_tr.rtp"};
    const std::vector<std::string> others = {"a b.txt", "a b2.rtp", "a.rtp", "a b.rtp.tmp_x", "b.json"};
    for (const std::string& name : clipFiles)
        dir.writeFile("clips/" + name, "x");
    for (const std::string& name : others)
        dir.writeFile("clips/" + name, "x");
    HttpServer::removeClipFiles(folder, "a b");
    EXPECT_EQ(filesIn(folder), std::set<std::string>(others.begin(), others.end()));
    // Nothing left to delete is no error.
    HttpServer::removeClipFiles(folder, "a b");
    HttpServer::removeClipFiles(folder, "never");
    // A name that would leave the folder deletes nothing.
    dir.writeFile("outside.json", "x");
    HttpServer::removeClipFiles(folder, "../outside");
    EXPECT_EQ(filesIn(dir.path()).count("outside.json"), 1u);
}

TEST_F(ClipStorage, FlashFolderIsMadeAndTestedForWriting) {
    std::string folder;
    EXPECT_EQ(clipsDirectoryError("FLASH", &folder), "");
    EXPECT_EQ(folder, dir.file("package/localdata/clips"));
    EXPECT_TRUE(isFolder(folder));
    // The writing test leaves nothing behind.
    EXPECT_TRUE(filesIn(folder).empty());
    EXPECT_EQ(clipsDirectoryError("FLASH", &folder), "");

    // Only one level is made.
    PackageFolder::setRoot(dir.file("nowhere"));
    EXPECT_EQ(clipsDirectoryError("FLASH"), "Http API: Storage is not available");
    EXPECT_FALSE(isFolder(dir.file("nowhere")));
}

TEST_F(ClipStorage, SdCardFolderIsNotMadeWithoutAMount) {
    // SD_DISK is a plain folder here, not a mount point; any name but
    // "FLASH" means the SD card.
    for (const std::string storage : {"SD_DISK", "", "flash", "sd"}) {
        EXPECT_EQ(clipsDirectoryError(storage), "Http API: Storage is not available") << storage;
        EXPECT_FALSE(HttpServer::isStorageMounted(dir.file("SD_DISK"), "kestrova"));
    }
    EXPECT_TRUE(filesIn(dir.file("SD_DISK")).empty());
    EXPECT_FALSE(HttpServer::isStorageMounted(dir.file("missing"), "kestrova"));
    EXPECT_FALSE(HttpServer::isStorageMounted("", "kestrova"));
    EXPECT_FALSE(isFolder(dir.file("missing")));

    // A folder that is already there is used as it is.
    ASSERT_EQ(::mkdir(dir.file("SD_DISK/kestrova").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("SD_DISK/kestrova/clips").c_str(), 0755), 0);
    std::string folder;
    EXPECT_EQ(clipsDirectoryError("SD_DISK", &folder), "");
    EXPECT_EQ(folder, dir.file("SD_DISK/kestrova/clips"));
}

// In a mount namespace of the test's own: a tmpfs at the SD card's mount
// point (its path with a blank, which mountinfo writes as \040) is found and
// its folder made; a plain folder on a mounted file system, and one whose
// path is only the start of a mount point's path, are not mount points.
TEST_F(ClipStorage, MountedSdCardIsDetectedByExactMountFields) {
    const std::string mountPoint = dir.file("SD DISK");
    const std::string other = dir.file("t");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    const auto result = runWithPrivateMounts([&]() -> std::string {
        std::string failures;
        auto check = [&](bool condition, const std::string& what) {
            if (!condition)
                failures += what + "\n";
        };
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8m") != 0)
            return std::string("mount failed: ") + std::strerror(errno);
        SdCardFolder::setRoot(mountPoint + "/kestrova");
        check(HttpServer::isStorageMounted(mountPoint, "kestrova"), "tmpfs not seen as mounted");
        check(isFolder(mountPoint + "/kestrova"), "package folder not made");
        check(HttpServer::isStorageMounted(mountPoint + "/", "kestrova"), "trailing slash not accepted");
        std::string folder;
        const std::string error = clipsDirectoryError("SD_DISK", &folder);
        check(error.empty(), "SD card refused: " + error);
        check(folder == mountPoint + "/kestrova/clips", "SD card folder " + folder);
        check(filesIn(folder).empty(), "writing test left files");

        // A file where the package folder belongs: not usable.
        ::close(::open((mountPoint + "/plain").c_str(), O_CREAT | O_WRONLY, 0644));
        check(!HttpServer::isStorageMounted(mountPoint, "plain"), "a file taken for the package folder");

        // A tmpfs at t, a plain folder t/SD in it and a bind mount of
        // t/x at t/SD2: same device, and t/SD2's path starts with t/SD.
        if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("second mount failed: ") + std::strerror(errno);
        for (const char* name : {"/SD", "/SD2", "/x"})
            ::mkdir((other + name).c_str(), 0755);
        if (::mount((other + "/x").c_str(), (other + "/SD2").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind mount failed: ") + std::strerror(errno);
        check(!HttpServer::isStorageMounted(other + "/SD", "kestrova"), "plain folder taken for a mount");
        check(!isFolder(other + "/SD/kestrova"), "folder made on a plain folder");
        check(HttpServer::isStorageMounted(other + "/SD2", "kestrova"), "bind mount not seen");
        check(HttpServer::isStorageMounted(other, "kestrova"), "second tmpfs not seen");

        // Unmounted again, the SD card is gone with its folder.
        ::umount(mountPoint.c_str());
        check(!HttpServer::isStorageMounted(mountPoint, "kestrova"), "unmounted SD card still seen");
        check(clipsDirectoryError("SD_DISK") == "Http API: Storage is not available", "unmounted SD card used");
        return failures;
    });
    if (!result)
        GTEST_SKIP() << "this machine gives no private mount namespace (needs root and the capability)";
    EXPECT_EQ(*result, "");
    // Nothing of the namespace's mounts reached this process.
    EXPECT_TRUE(filesIn(mountPoint).empty());
}

} // namespace
