// Recording paths against a prefix that holds links made by the test: the
// check follows what the kernel would open, and files are never opened
// through a link in their place.
#include "recording/recordingFile.h"
#include "utils/pathUtils.h"

#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class RecordingPathSafety : public testing::Test {
protected:
    void SetUp() override {
        root = dir.path();
        ASSERT_EQ(mkdir((root + "/rec").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/rec/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/outside").c_str(), 0755), 0);
        dir.writeFile("outside/victim.rtp", "victim");
        dir.writeFile("rec/inside.rtp", "inside");
        link("../outside", "rec/linkdir");
        link("../outside/victim.rtp", "rec/linkfile.rtp");
        link("../outside/new.rtp", "rec/dangling.rtp");
        link("sub", "rec/insidelink");
        link("inside.rtp", "rec/inlink.rtp");
        link("rec", "mount"); // a card mounted by a link
        ASSERT_EQ(::link((root + "/outside/victim.rtp").c_str(), (root + "/rec/hardlink.rtp").c_str()), 0);
    }

    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
    }

    TempDir dir{"kestrova_pathsafety"};
    std::string root;
};

TEST_F(RecordingPathSafety, ResolvedPathsAgainstTheResolvedPrefix) {
    struct Case {
        std::string prefix;
        std::string path;
        std::string error; // "" = accepted; else the start of the error
    };
    const std::string outside = "Path leads outside recordings prefix through a link, path: ";
    const std::string lexical = "Path doesn't start with recordings prefix, path: ";
    for (const std::string& prefix : {root + "/rec", root + "/mount", root + "/mount/"}) {
        const std::vector<Case> cases = {
            {prefix, prefix + "/new/%%/folder/x.rtp", ""},
            {prefix, prefix + "/inside.rtp", ""},
            {prefix, prefix + "/sub/../new.rtp", ""},
            {prefix, prefix + "/missing/../sub/x.rtp", ""},
            {prefix, prefix + "/insidelink/x.rtp", ""},
            {prefix, prefix + "/insidelink/../inside.rtp", ""},
            // Links whose own check passes here are refused when opened.
            {prefix, prefix + "/inlink.rtp", ""},
            {prefix, prefix + "/hardlink.rtp", ""},
            {prefix, prefix + "/linkdir/new.rtp", outside},
            {prefix, prefix + "/linkdir/victim.rtp", outside},
            {prefix, prefix + "/linkdir", outside},
            {prefix, prefix + "/linkdir/../x.rtp", outside},
            {prefix, prefix + "/linkdir/../rec/x.rtp", ""}, // back inside on disk
            {prefix, prefix + "/linkfile.rtp", outside},
            {prefix, prefix + "/missing/../linkdir/x.rtp", outside},
            {prefix, prefix + "/dangling.rtp", "Path cannot be resolved, path: "},
            {prefix, prefix + "/inside.rtp/x.rtp", ""}, // cannot be opened, nor lead anywhere
            {prefix, prefix + "/../outside/victim.rtp", lexical},
            {prefix, prefix + std::string("/a.rtp") + '\0' + "/../../outside/victim.rtp", "Path holds a NUL character"},
            {prefix, prefix + "/" + std::string(4096, 'a'), "Path is too long"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.prefix + " " + c.path.substr(0, 200));
            const std::string error = RecordingFile::CheckRecordingsPrefix(c.path, c.prefix);
            if (c.error.empty())
                EXPECT_EQ(error, "");
            else
                EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
    // Without a prefix nothing is checked on disk.
    EXPECT_EQ(RecordingFile::CheckRecordingsPrefix(root + "/rec/linkdir/x.rtp", ""), "");
}

TEST_F(RecordingPathSafety, ResolvePath) {
    std::string error;
    EXPECT_EQ(resolvePath(root + "/mount/linkdir/a/../b", error), root + "/outside/b");
    EXPECT_EQ(resolvePath(root + "/mount/sub/../../mount", error), root + "/rec");
    EXPECT_EQ(resolvePath("/../..", error), "/");
    EXPECT_EQ(resolvePath("/", error), "/");
    EXPECT_EQ(resolvePath(root + "/rec/dangling.rtp", error), "");
    EXPECT_NE(error, "");
    EXPECT_TRUE(isPathInside(root + "/rec", root + "/rec"));
    EXPECT_TRUE(isPathInside(root + "/rec/a", root + "/rec"));
    EXPECT_FALSE(isPathInside(root + "/recent", root + "/rec"));
    EXPECT_TRUE(isPathInside("/x", "/"));
}

// Opening never follows a link in the file's place, also not to create or
// truncate it, and what it refuses stays as it was.
TEST_F(RecordingPathSafety, OpenRefusesLinksAndNonFiles) {
    ASSERT_EQ(mkfifo((root + "/rec/fifo.rtp").c_str(), 0644), 0);
    struct Case {
        std::string name;
        bool write;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"rec/linkfile.rtp", true, false}, {"rec/linkfile.rtp", false, false}, {"rec/dangling.rtp", true, false},
        {"rec/inlink.rtp", false, false},  {"rec/hardlink.rtp", true, false},  {"rec/hardlink.rtp", false, true},
        {"rec/fifo.rtp", false, false},    {"rec/fifo.rtp", true, false},      {"rec/sub", false, false},
        {"rec/fresh.rtp", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.write ? " write" : " read"));
        RecordingFile file;
        EXPECT_EQ(file.Open(root + "/" + c.name, c.write ? RecordingFile::ModeWrite : RecordingFile::ModeRead,
                            c.write ? RecordingFile::IoDirectWrite : RecordingFile::IoReadAll),
                  c.opens && c.write); // the read case has no recording header
        std::string error;
        const int fd = openRegularFile(root + "/" + c.name, c.write, error);
        EXPECT_EQ(fd >= 0, c.opens) << error;
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(readWholeFile(root + "/outside/victim.rtp"), "victim");
    EXPECT_EQ(access((root + "/outside/new.rtp").c_str(), F_OK), -1);
    EXPECT_EQ(readWholeFile(root + "/rec/inside.rtp"), "inside");

    // A file that exists is truncated once the checks pass, and written.
    dir.writeFile("rec/old.rtp", std::string(1000, 'x'));
    RecordingFile file;
    ASSERT_TRUE(file.Open(root + "/rec/old.rtp", RecordingFile::ModeWrite, RecordingFile::IoDirectWrite));
    RecordingFile::FileHeader header;
    ASSERT_TRUE(file.WriteHeader(header));
    file.Close();
    const std::string written = readWholeFile(root + "/rec/old.rtp");
    EXPECT_LT(written.size(), 1000u);
    EXPECT_EQ(written.find('x'), std::string::npos);
}

} // namespace
