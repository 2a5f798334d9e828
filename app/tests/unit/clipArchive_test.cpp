// The clip archive reader on archives made by GNU tar in its formats, with
// the member kinds an archive can carry, and on damaged archives.
#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"
#include "web/clipArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::set<std::string> kWanted = {"clip.mp4", "preview.jpg"};

class ClipArchiveTest : public testing::Test {
protected:
    // tar of the files in `source` (names as given) into archive.tar.
    void makeArchive(const std::vector<std::string>& options, const std::vector<std::string>& names) {
        std::vector<std::string> argv = {"/bin/tar", "-c", "-f", dir.file("archive.tar"), "-C", dir.file("source")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), names.begin(), names.end());
        const ProcessResult made = runProcess(argv);
        ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    }
    ClipArchive::Result extract(uint64_t maxBytes = 1 << 20) {
        std::filesystem::remove_all(dir.file("out"));
        ::mkdir(dir.file("out").c_str(), 0700);
        const int fd = ::open(dir.file("archive.tar").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        ClipArchive::Result result = ClipArchive::extract(fd, dir.file("out"), kWanted, maxBytes);
        ::close(fd);
        return result;
    }
    std::vector<std::string> outFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("out")))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void SetUp() override {
        ::mkdir(dir.file("source").c_str(), 0700);
        dir.writeFile("source/clip.mp4", std::string(3000, 'v'));
        dir.writeFile("source/preview.jpg", "jpeg");
        dir.writeFile("source/notes.txt", std::string(700, 'n'));
    }

    TempDir dir{"kestrova_cliparchive"};
};

TEST_F(ClipArchiveTest, WantedRegularMembersAreWrittenInEveryTarFormat) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::vector<std::string> members;
    };
    const std::string longFolder(120, 'd');
    ::mkdir(dir.file("source/" + longFolder).c_str(), 0700);
    dir.writeFile("source/" + longFolder + "/clip.mp4", "deep");
    const std::vector<Case> cases = {
        {"gnu", {"--format=gnu"}, {"clip.mp4", "notes.txt", "preview.jpg"}},
        {"ustar", {"--format=ustar"}, {"notes.txt", "clip.mp4", "preview.jpg"}},
        {"pax", {"--format=pax"}, {"clip.mp4", "preview.jpg", "notes.txt"}},
        {"v7", {"--format=v7"}, {"clip.mp4", "preview.jpg"}},
        {"leading ./", {}, {"./clip.mp4", "./preview.jpg"}},
        // A member in a folder (long name records included) is not a clip member.
        {"gnu long name", {"--format=gnu"}, {"clip.mp4", "preview.jpg", longFolder + "/clip.mp4"}},
        {"pax long name", {"--format=pax"}, {"clip.mp4", "preview.jpg", longFolder + "/clip.mp4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeArchive(c.options, c.members);
        const ClipArchive::Result result = extract();
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.extracted, kWanted);
        EXPECT_EQ(outFiles(), (std::vector<std::string>{"clip.mp4", "preview.jpg"}));
        EXPECT_EQ(readWholeFile(dir.file("out/clip.mp4")), std::string(3000, 'v'));
        EXPECT_EQ(readWholeFile(dir.file("out/preview.jpg")), "jpeg");
    }
}

TEST_F(ClipArchiveTest, AWantedMemberThatIsNoRegularFileIsRefusedAndNothingIsLinked) {
    // A link planted as the preview must never expose the file it names.
    const std::string secret = dir.writeFile("secret", "do not show");
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [&] {
             ::unlink(dir.file("source/preview.jpg").c_str());
             ASSERT_EQ(::symlink(secret.c_str(), dir.file("source/preview.jpg").c_str()), 0);
         },
         "archive member preview.jpg is not a regular file"},
        {"hard link",
         [&] {
             ::unlink(dir.file("source/preview.jpg").c_str());
             ASSERT_EQ(::link(dir.file("source/clip.mp4").c_str(), dir.file("source/preview.jpg").c_str()), 0);
         },
         "archive member preview.jpg is not a regular file"},
        {"folder",
         [&] {
             ::unlink(dir.file("source/preview.jpg").c_str());
             ASSERT_EQ(::mkdir(dir.file("source/preview.jpg").c_str(), 0700), 0);
         },
         "archive member preview.jpg is not a regular file"},
        {"fifo",
         [&] {
             ::unlink(dir.file("source/preview.jpg").c_str());
             ASSERT_EQ(::mkfifo(dir.file("source/preview.jpg").c_str(), 0600), 0);
         },
         "archive member preview.jpg is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("source/preview.jpg"));
        dir.writeFile("source/preview.jpg", "jpeg");
        c.make();
        makeArchive({}, {"clip.mp4", "preview.jpg"});
        const ClipArchive::Result result = extract();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        struct stat status {};
        if (::lstat(dir.file("out/preview.jpg").c_str(), &status) == 0) {
            EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_size == 0) << "something was made at the name";
        }
    }
    // An unwanted link is skipped, not made.
    ::symlink(secret.c_str(), dir.file("source/other.jpg").c_str());
    std::filesystem::remove_all(dir.file("source/preview.jpg"));
    dir.writeFile("source/preview.jpg", "jpeg");
    makeArchive({}, {"other.jpg", "clip.mp4", "preview.jpg"});
    const ClipArchive::Result result = extract();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(outFiles(), (std::vector<std::string>{"clip.mp4", "preview.jpg"}));
}

TEST_F(ClipArchiveTest, DamagedTruncatedOrOversizedArchivesAreRefused) {
    makeArchive({}, {"notes.txt", "clip.mp4", "preview.jpg"});
    const std::string good = readWholeFile(dir.file("archive.tar"));
    struct Case {
        std::string name;
        std::string bytes;
        uint64_t maxBytes;
        std::string error;
    };
    std::string badChecksum = good;
    badChecksum[1536 + 10] ^= 1; // the header of clip.mp4 (notes.txt: header + 2 blocks)
    std::string badSize = good;
    badSize[1536 + 124] = 'x';
    const std::vector<Case> cases = {
        {"empty", "", 1 << 20, "the archive is empty"},
        {"not tar", std::string(2048, 'a'), 1 << 20, "the file is not a tar archive"},
        {"half a header", good.substr(0, 300), 1 << 20, "the archive is truncated"},
        {"data cut", good.substr(0, 1536 + 512 + 1000), 1 << 20, "the archive is truncated"},
        {"checksum", badChecksum, 1 << 20, "the archive is damaged"},
        {"size field", badSize, 1 << 20, "the archive is damaged"},
        {"over the bound", good, 3003, "archive member preview.jpg is too large"},
        {"member over the bound", good, 2999, "archive member clip.mp4 is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeFile("archive.tar", c.bytes);
        const ClipArchive::Result result = extract(c.maxBytes);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.noSpace);
        EXPECT_EQ(result.error, c.error);
    }
    // Without the closing zero blocks what came is kept.
    dir.writeFile("archive.tar", good.substr(0, 1536 + 512 + 3072 + 512 + 512));
    const ClipArchive::Result result = extract();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.extracted, kWanted);
}

} // namespace
