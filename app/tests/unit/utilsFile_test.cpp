#include "runtime/logger.h"
#include "runtime/utilsFile.h"

#include "testSupport/childProcess.h"
#include "testSupport/fileSizeLimit.h"
#include "testSupport/fileSyncCalls.h"
#include "testSupport/stdoutCapture.h"
#include "testSupport/tempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(UtilsFile, ReadFile) {
    TempDir dir;
    struct Case {
        std::string content, expected;
    };
    const Case cases[] = {
        {"", ""},
        {"\n", ""},
        {"one\ntwo", "one\ntwo"},
        {"one\ntwo\n", "one\ntwo"},
        {"one\n\n", "one\n"},
        {"crlf\r\nline\r\n", "crlf\r\nline\r"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::readFile(dir.writeFile("f", c.content)), c.expected);
    EXPECT_EQ(Utils::readFile(dir.file("missing")), "");
    EXPECT_EQ(Utils::readFile(dir.path()), "");

    std::string binary = "untouched";
    EXPECT_FALSE(Utils::readBinaryFileToString(dir.file("missing"), binary));
    EXPECT_EQ(binary, "untouched");
    EXPECT_TRUE(Utils::readBinaryFileToString(dir.writeFile("b", "a\nb\n"), binary));
    EXPECT_EQ(binary, "a\nb\n");
}

TEST(UtilsFile, WriteFileReplacesThroughANewFile) {
    TempDir dir;
    const std::string path = dir.file("config.json");
    EXPECT_TRUE(Utils::writeFile(path, "first"));
    EXPECT_EQ(readWholeFile(path), "first");
    EXPECT_EQ(modeOf(path), 0644u);

    // Exact mode whatever the umask; the old content is replaced.
    const mode_t oldMask = ::umask(077);
    EXPECT_TRUE(Utils::writeFile(path, "second", false, 0600));
    EXPECT_TRUE(Utils::writeFile(dir.file("open"), "x", false, 0664));
    ::umask(oldMask);
    EXPECT_EQ(readWholeFile(path), "second");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir.file("open")), 0664u);

    // A symbolic link at the path is replaced, its target left alone.
    const std::string target = dir.writeFile("target", "target text");
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_TRUE(Utils::writeFile(link, "new"));
    EXPECT_EQ(readWholeFile(target), "target text");
    EXPECT_EQ(readWholeFile(link), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(link));

    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"config.json", "link", "open", "target"}));

    // A folder that does not exist: false, nothing created.
    EXPECT_FALSE(Utils::writeFile(dir.file("no/such.txt"), "x"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
    EXPECT_FALSE(Utils::writeFile("", "x"));
}

TEST(UtilsFile, AppendAddsAndNeverReplaces) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    EXPECT_TRUE(Utils::writeFile(path, "a\n", true));
    EXPECT_TRUE(Utils::writeFile(path, "b\n", true));
    EXPECT_EQ(readWholeFile(path), "a\nb\n");
    // Appending does not follow a link someone put at the path.
    const std::string target = dir.writeFile("elsewhere", "keep");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("linked.log").c_str()), 0);
    EXPECT_FALSE(Utils::writeFile(dir.file("linked.log"), "x", true));
    EXPECT_EQ(readWholeFile(target), "keep");
}

// Writes that fail part-way (the file size limit stops them) leave the old
// file whole and no temporary file behind.
TEST(UtilsFile, FailedWritesKeepTheOldFile) {
    TempDir dir;
    const std::string config = dir.writeFile("config.json", "old configuration");
    const std::string log = dir.writeFile("app.log", "line 1\n");
    const std::string copySource = dir.writeFile("source.bin", std::string(200000, 'c'));
    {
        FileSizeLimit limit(64 * 1024);
        EXPECT_FALSE(Utils::writeFile(config, std::string(100000, 'x')));
        EXPECT_FALSE(Utils::writeFile(log, std::string(100000, 'y'), true));
        EXPECT_FALSE(Utils::copyFile(copySource, config));
    }
    EXPECT_EQ(readWholeFile(config), "old configuration");
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(readWholeFile(log).substr(0, 7), "line 1\n");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"app.log", "config.json", "source.bin"}));
}

// A replacement is on the disk before it takes the path: the new file's
// data is flushed (at its whole size) before the rename, and the folder
// after it, before the write returns. Each way of replacing a file.
namespace {

struct Replacement {
    const char* what;
    std::function<bool(const TempDir&, const std::string& path, const std::string& content)> write;
};

const Replacement kReplacements[] = {
    {"writeFile", [](const TempDir&, const std::string& path,
                     const std::string& content) { return Utils::writeFile(path, content); }},
    {"copyFile",
     [](const TempDir& dir, const std::string& path, const std::string& content) {
         const std::string source = dir.writeFile("source.bin", content);
         return Utils::copyFile(source, path);
     }},
};

} // namespace

TEST(UtilsFile, AReplacementIsFlushedBeforeItTakesThePathAndTheFolderAfter) {
    for (const Replacement& replacement : kReplacements) {
        SCOPED_TRACE(replacement.what);
        TempDir dir;
        const std::string folder = std::filesystem::canonical(dir.path()).string();
        const std::string path = folder + "/streams.txt";
        const std::string content(100000, 's');
        dir.writeFile("streams.txt", "old");
        std::vector<FileSyncCalls::Call> calls;
        {
            FileSyncCalls recorder;
            ASSERT_TRUE(replacement.write(dir, path, content));
            calls = recorder.calls();
        }
        EXPECT_EQ(readWholeFile(path), content);
        std::string order;
        for (const FileSyncCalls::Call& call : calls) {
            if (call.function == "rename" && call.to == path && call.path.rfind(path + ".tmp_", 0) == 0)
                order += "rename ";
            else if (call.function != "rename" && call.path.rfind(path + ".tmp_", 0) == 0 &&
                     call.size == static_cast<int64_t>(content.size()))
                order += "file ";
            else if (call.function == "fsync" && call.folder && call.path == folder)
                order += "folder ";
        }
        EXPECT_EQ(order, "file rename folder ");
    }
}

// A flush that fails is a failed write, and the path keeps the old file (no
// temporary or second name is left): the file's flush fails before the
// rename, the folder's after it, when the new file has taken the path. With
// no old file there, none is left. A folder that cannot be flushed at all (a
// file system without folder flushes, EINVAL) is no failure.
TEST(UtilsFile, AFlushThatFailsIsAFailedWrite) {
    struct Case {
        const char* what;
        bool folder;
        int error;
        bool written;
        // Also before the write; none: no file.
        const char* old;
        const char* content;
    };
    const Case cases[] = {
        {"file flush EIO", false, EIO, false, "old", "old"},
        {"file flush ENOSPC", false, ENOSPC, false, "old", "old"},
        {"folder flush EIO", true, EIO, false, "old", "old"},
        {"folder flush EIO, no old file", true, EIO, false, nullptr, nullptr},
        {"folder without flushes", true, EINVAL, true, "old", "new"},
    };
    for (const Replacement& replacement : kReplacements)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(replacement.what) + ": " + c.what);
            TempDir dir;
            const std::string path = c.old ? dir.writeFile("playlists.txt", c.old) : dir.file("playlists.txt");
            {
                FileSyncCalls recorder;
                if (c.folder)
                    recorder.failNextFolderFlush(c.error);
                else
                    recorder.failNextFileFlush(c.error);
                EXPECT_EQ(replacement.write(dir, path, "new"), c.written);
            }
            std::vector<std::string> names = namesIn(dir.path());
            names.erase(std::remove(names.begin(), names.end(), "source.bin"), names.end());
            if (c.content) {
                EXPECT_EQ(readWholeFile(path), c.content);
                EXPECT_EQ(names, std::vector<std::string>{"playlists.txt"});
            } else {
                EXPECT_EQ(names, std::vector<std::string>{});
            }
        }
}

// What a replacement stopped by a crash or a power cut left beside the
// file (new files, second names of the old file: full copies) goes at the
// file's next replacement, by either way of replacing; names the replacement
// does not make, and other files' leftovers, stay. A replacement under way
// (another process's, holding its new file's lock) keeps its new file, and
// the second names wait for it to end.
TEST(UtilsFile, LeftoversOfStoppedReplacementsGoAtTheNextOne) {
    const std::vector<std::string> leftovers = {"streams.txt.old_AbCd1234", "streams.txt.tmp_Zz9yXw12",
                                                "streams.txt.tmp_4711_3", "streams.txt.old_0000aaaa"};
    const std::vector<std::string> foreign = {
        "other.txt.old_AbCd1234",    "streams.txt.old_mine",     "streams.txt.tmp_AbCd12345", "streams.txt.bak",
        "xstreams.txt.tmp_AbCd1234", "streams.txt.old_AbCd-234", "streams.txt.tmp_4711_"};
    for (const Replacement& replacement : kReplacements) {
        SCOPED_TRACE(replacement.what);
        TempDir dir;
        const std::string path = dir.writeFile("streams.txt", "old");
        for (const std::string& name : leftovers)
            dir.writeFile(name, std::string(1000, 'l'));
        for (const std::string& name : foreign)
            dir.writeFile(name, "keep");
        std::vector<std::string> expected = foreign;
        expected.push_back("streams.txt");

        // Another replacement under way: its new file, locked.
        const std::string live = dir.writeFile("streams.txt.tmp_Live0001", "partial");
        const int holder = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        ASSERT_TRUE(replacement.write(dir, path, "new"));
        EXPECT_EQ(readWholeFile(path), "new");
        std::vector<std::string> underWay = expected;
        underWay.insert(underWay.end(),
                        {"streams.txt.old_AbCd1234", "streams.txt.old_0000aaaa", "streams.txt.tmp_Live0001"});
        std::sort(underWay.begin(), underWay.end());
        std::vector<std::string> names = namesIn(dir.path());
        names.erase(std::remove(names.begin(), names.end(), "source.bin"), names.end());
        EXPECT_EQ(names, underWay);
        EXPECT_EQ(readWholeFile(live), "partial");

        // Once it ended without its commit (its process killed), what it
        // left goes too.
        ::close(holder);
        ASSERT_TRUE(replacement.write(dir, path, "newer"));
        EXPECT_EQ(readWholeFile(path), "newer");
        std::sort(expected.begin(), expected.end());
        names = namesIn(dir.path());
        names.erase(std::remove(names.begin(), names.end(), "source.bin"), names.end());
        EXPECT_EQ(names, expected);
    }
}

// Replacements of one file by several threads at once: each one's clean-up
// leaves the others' new files and second names alone, so every write goes
// through, and nothing but the file is left.
TEST(UtilsFile, ConcurrentReplacementsOfAFileAllGoThrough) {
    TempDir dir;
    const std::string path = dir.writeFile("trackers.txt", "old");
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 4; ++writer)
        writers.emplace_back([&, writer] {
            for (int round = 0; round < 100; ++round)
                if (!Utils::writeFile(path, std::string(4096, static_cast<char>('a' + writer))))
                    ++failed;
        });
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(readWholeFile(path).size(), 4096u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"trackers.txt"});
}

// The folder's flush fails and the old file cannot take the path again: the
// write fails, says so, and leaves the new file at the path and the old one
// under its second name, which the next replacement removes.
TEST(UtilsFile, AFailedPutBackIsReportedAndLeavesBothFiles) {
    TempDir dir;
    const std::string path = dir.writeFile("playlists.txt", "old");
    Logger::setConsoleOutput(true);
    std::string said;
    {
        StdoutCapture output;
        FileSyncCalls recorder;
        recorder.failNextFolderFlush(EIO);
        recorder.failNextRenameFrom(path + ".old_", EROFS);
        EXPECT_FALSE(Utils::writeFile(path, "new"));
        said = output.text();
    }
    Logger::setConsoleOutput(false);
    EXPECT_EQ(readWholeFile(path), "new");
    const std::vector<std::string> names = namesIn(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "playlists.txt");
    ASSERT_EQ(names[1].rfind("playlists.txt.old_", 0), 0u) << names[1];
    EXPECT_EQ(readWholeFile(dir.file(names[1])), "old");
    EXPECT_NE(said.find("[ Error   ] Cannot put back " + path + " after its folder could not be flushed: " +
                        std::strerror(EROFS) + "; it holds the new content, the old one is in " + dir.file(names[1])),
              std::string::npos)
        << said;

    EXPECT_TRUE(Utils::writeFile(path, "newer"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"playlists.txt"});
}

TEST(UtilsFile, CopyFile) {
    TempDir dir;
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    const std::string source = dir.writeFile("source", bytes);
    ::chmod(source.c_str(), 0750);
    EXPECT_TRUE(Utils::copyFile(source, dir.file("copy")));
    EXPECT_EQ(readWholeFile(dir.file("copy")), bytes);
    EXPECT_EQ(modeOf(dir.file("copy")), 0750u);
    const std::string existing = dir.writeFile("existing", std::string(400000, 'z'));
    EXPECT_TRUE(Utils::copyFile(source, existing));
    EXPECT_EQ(readWholeFile(existing), bytes);

    EXPECT_FALSE(Utils::copyFile(dir.file("missing"), dir.file("never")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("never")));
    EXPECT_FALSE(Utils::copyFile(source, dir.file("no/folder")));
    EXPECT_FALSE(Utils::copyFile(dir.path(), dir.file("never")));
}

TEST(UtilsFile, SizesAndKinds) {
    TempDir dir;
    const std::string file = dir.writeFile("f", std::string(1234, 'x'));
    EXPECT_EQ(Utils::getFileSize(file), 1234);
    EXPECT_EQ(Utils::getFileSize(dir.writeFile("empty", "")), 0);
    EXPECT_EQ(Utils::getFileSize(dir.path()), -1);
    EXPECT_EQ(Utils::getFileSize(dir.file("missing")), -1);

    struct Kind {
        std::string path;
        bool directory;
    };
    const Kind kinds[] = {
        {dir.path(), true},           {dir.path() + "/", true},  {"/", true}, {file, false}, {"", false},
        {dir.file("missing"), false}, {dir.path() + "/.", true},
    };
    for (const Kind& k : kinds)
        EXPECT_EQ(Utils::isDirectory(k.path), k.directory) << k.path;
}

TEST(UtilsFile, MakeDirectories) {
    TempDir dir;
    const mode_t oldMask = ::umask(022);
    EXPECT_TRUE(Utils::makeDirectories(dir.file("one/"), 0770, false));
    EXPECT_EQ(modeOf(dir.file("one")), 0770u);
    EXPECT_TRUE(Utils::makeDirectories(dir.file("one"), 0770, false));
    EXPECT_FALSE(Utils::makeDirectories(dir.file("a/b"), 0755, false));

    EXPECT_TRUE(Utils::makeDirectories(dir.file("a/./b/../c/d/"), 0777, true));
    EXPECT_EQ(modeOf(dir.file("a/c/d")), 0777u);
    EXPECT_EQ(modeOf(dir.file("a/b")), 0777u);
    EXPECT_EQ(modeOf(dir.file("a")), 0777u);
    // The process's umask stays as it was.
    EXPECT_EQ(::umask(oldMask), 022u);

    // A file in the way: false.
    dir.writeFile("plain", "x");
    EXPECT_FALSE(Utils::makeDirectories(dir.file("plain/sub"), 0755, true));
    EXPECT_FALSE(Utils::makeDirectories(dir.file("plain"), 0755, false));
    EXPECT_FALSE(Utils::makeDirectories("", 0755, true));
}

TEST(UtilsFile, ListFiles) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("sub/deeper"));
    std::filesystem::create_directories(dir.file("empty"));
    dir.writeFile("top.txt", "1");
    dir.writeFile("sub/inner.txt", "2");
    dir.writeFile("sub/deeper/deep.txt", "3");
    // A name that repeats the folder's own path must stay whole.
    const std::string repeated = dir.path().substr(dir.path().rfind('/') + 1);
    std::filesystem::create_directories(dir.file("sub/" + repeated));
    dir.writeFile("sub/" + repeated + "/x", "4");
    ASSERT_EQ(::symlink("top.txt", dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

    std::vector<std::pair<std::string, int>> listed;
    for (const Utils::FileEntry& entry : Utils::listFilesRecursive(dir.path() + "/"))
        listed.emplace_back(entry.path, entry.type);
    // Every folder comes directly before its own entries.
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::string& path = listed[i].first;
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            continue;
        const std::string parent = path.substr(0, slash);
        const auto parentAt = std::find_if(listed.begin(), listed.end(), [&](auto& e) { return e.first == parent; });
        ASSERT_NE(parentAt, listed.end()) << path;
        EXPECT_LT(parentAt - listed.begin(), static_cast<long>(i));
    }
    std::sort(listed.begin(), listed.end());
    const std::vector<std::pair<std::string, int>> expected = {
        {"empty", DT_DIR},
        {"link", DT_LNK},
        {"sub", DT_DIR},
        {"sub/deeper", DT_DIR},
        {"sub/deeper/deep.txt", DT_REG},
        {"sub/inner.txt", DT_REG},
        {"sub/" + repeated, DT_DIR},
        {"sub/" + repeated + "/x", DT_REG},
        {"top.txt", DT_REG},
    };
    auto sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(listed, sortedExpected);
    EXPECT_TRUE(Utils::listFilesRecursive(dir.file("missing")).empty());
}

namespace {

// Whether this process's file system takes file locks (flock refused, as
// under ReplacementsGoThroughWhereFileLocksAreRefused, it does not).
bool fileLocksWork(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    return locked;
}

void setAge(const std::string& path, std::chrono::seconds age) {
    const timespec when[2] = {{::time(nullptr) - age.count(), 0}, {::time(nullptr) - age.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
}

} // namespace

// What stopped replacements left an hour ago goes at the next replacement,
// with file locks or without; a new file written a moment ago is one under
// way where the file system takes no locks (it is a leftover, unlocked,
// where it does). No replacement leaves a file of its own.
TEST(UtilsFile, LeftoversGoWithOrWithoutFileLocks) {
    TempDir dir;
    const std::string path = dir.writeFile("clips.txt", "old");
    const bool locks = fileLocksWork(path);
    const std::vector<std::string> stale = {"clips.txt.tmp_Stal0001", "clips.txt.old_Stal0002"};
    for (const std::string& name : stale) {
        dir.writeFile(name, "left");
        setAge(dir.file(name), std::chrono::hours(1));
    }
    dir.writeFile("clips.txt.tmp_Rcnt0003", "partial");
    setAge(path, std::chrono::hours(1));
    ASSERT_TRUE(Utils::writeFile(path, "new"));
    EXPECT_EQ(readWholeFile(path), "new");
    // Without locks the recent new file keeps the old files' second names
    // too: a replacement may be under way.
    const std::vector<std::string> expected =
        locks ? std::vector<std::string>{"clips.txt"}
              : std::vector<std::string>{"clips.txt", "clips.txt.old_Stal0002", "clips.txt.tmp_Rcnt0003"};
    EXPECT_EQ(namesIn(dir.path()), expected) << (locks ? "with file locks" : "without file locks");
    // Once it is old too, it goes, and so does the rest.
    if (!locks)
        setAge(dir.file("clips.txt.tmp_Rcnt0003"), std::chrono::hours(1));
    setAge(path, std::chrono::hours(1));
    ASSERT_TRUE(Utils::writeFile(path, "newer"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"clips.txt"});
}

// Where the file system refuses file locks (ENOLCK, EOPNOTSUPP on some
// mounts), as the tests named here run under a seccomp filter that makes
// flock fail (whole, not a shard of ctest's): replacements go through, also
// several at once, and leave nothing beside the file but what a stopped one
// left within the last minutes.
TEST(UtilsFile, ReplacementsGoThroughWhereFileLocksAreRefused) {
    for (const std::string error : {"ENOLCK", "EOPNOTSUPP"}) {
        SCOPED_TRACE(error);
        const ProcessResult run = runProcess({KESTROVA_CALL_REFUSED, "flock", error, "/usr/bin/env", "-u",
                                              "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "-u", "GTEST_OUTPUT",
                                              std::filesystem::read_symlink("/proc/self/exe").string(),
                                              "--gtest_filter=UtilsFile.WriteFileReplacesThroughANewFile:"
                                              "UtilsFile.ConcurrentReplacementsOfAFileAllGoThrough:"
                                              "UtilsFile.LeftoversGoWithOrWithoutFileLocks"},
                                             std::chrono::seconds(90));
        EXPECT_TRUE(run.finished && run.exitedNormally && run.exitStatus == 0)
            << run.standardOutput << run.standardError;
        EXPECT_NE(run.standardOutput.find("[  PASSED  ] 3 tests."), std::string::npos) << run.standardOutput;
    }
}
