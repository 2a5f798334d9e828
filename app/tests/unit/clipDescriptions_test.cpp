// What becomes of an uploaded clip's descriptions: which claims still want
// them once they end, and a writer that cannot start its thread.
#include "runtime/logger.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/tempDir.h"
#include "web/clipDescriptionWriter.h"
#include "web/clipUploads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A claim's names after it ended: still described for the grace when its
// upload went through, free at once otherwise, and free for a new claim in
// every case.
TEST(ClipClaims, OnlyAnUploadThatWentThroughKeepsItsNamesDescribed) {
    struct Case {
        const char* name;
        bool kept;
        bool abandoned;
        bool wantedAfter;
    };
    for (const Case& c : {Case{"went through", true, false, true}, Case{"ended without an upload", false, false, false},
                          Case{"abandoned", false, true, false}, Case{"kept, then abandoned", true, true, false}}) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("claim ") + c.name;
        {
            ClipUploads::Claim claim(true, {name, name + "_tr"});
            ASSERT_TRUE(claim.held());
            EXPECT_TRUE(ClipUploads::wanted(true, name));
            EXPECT_FALSE(ClipUploads::wanted(false, name));
            if (c.kept)
                claim.keep();
            if (c.abandoned)
                claim.abandon([] {});
        }
        EXPECT_EQ(ClipUploads::wanted(true, name), c.wantedAfter);
        EXPECT_EQ(ClipUploads::wanted(true, name + "_tr"), c.wantedAfter);
        ClipUploads::Claim again(true, {name});
        EXPECT_TRUE(again.held());
    }
}

// A writer whose thread cannot start (a child process whose user may run
// no further process) writes nothing on the caller's thread, says so, and
// its stop names each description it drops.
TEST(ClipDescriptionWriterTest, AWriterWithoutItsThreadSaysWhatItDrops) {
    TempDir dir{"kestrova_descriptions"};
    const std::string path = dir.file("nothread.json");
    ClipUploads::Claim claim(false, {"nothread"});
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        Logger::setConsoleOutput(true);
        // Root may start processes past the limit: the child runs as nobody.
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0 || (::getuid() == 0 && ::setuid(65534) != 0))
            ::_exit(3);
        // The child never returns into the test program: what escapes is its exit status.
        int ended = 0;
        try {
            ClipDescriptionWriter writer;
            writer.write({false, "nothread", path, "{}", nullptr});
            writer.stop();
        } catch (...) {
            ended = 4;
        }
        std::fflush(stdout);
        ::_exit(ended);
    }
    ::close(out[1]);
    std::string logged;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        logged.append(buffer, static_cast<size_t>(got));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << logged;
    ASSERT_NE(WEXITSTATUS(status), 3) << "the process limit could not be set";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the write threw\n" << logged;
    EXPECT_NE(logged.find("the writer's thread cannot start"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Clip description " + path + " dropped: its writer's thread never started"),
              std::string::npos)
        << logged;
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
