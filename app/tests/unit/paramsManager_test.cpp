// ParamsManager on the parameter file stand-in, changed by the real
// parhandclient tool.
#include "cameraParameterFile.h"
#include "runtime/paramsManager.h"
#include "testSupport/kestrovaSetup.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The callback is a plain function and its user data goes unused here, so what it sees is
// collected in this file-wide list. It outlives each fixture object.
std::vector<std::pair<std::string, std::string>> reported;

// Building the pair copies both texts into strings, so an entry stays valid after the callback
// returns.
void recordChange(const gchar* name, const gchar* value, gpointer) {
    reported.emplace_back(name, value);
}

// Gives each test its own folder with a fresh parameters.conf. The root is set twice: setRoot
// works inside this process, while the environment variable is inherited by the programs a test
// starts.
class ParamsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/kestrova_params_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        // Six parameters; the # line is not one of them, and the concurrent write test counts on
        // that number. The blanks around the value of Padded are there for the trimming test.
        writeTextFile(folder + "/parameters.conf", "# test parameters\n"
                                                   "Properties.System.SerialNumber=SN0001\n"
                                                   "kestrova.Settings=old\n"
                                                   "kestrova.LogLevel=debug\n"
                                                   "kestrova.a=1\n"
                                                   "kestrova.b=2\n"
                                                   "kestrova.Padded=  x  \n");
        CameraParameterFile::setRoot(folder);
        // setParam finds parhandclient on PATH, as on a camera.
        const char* path = std::getenv("PATH");
        // getenv gives null for an unset variable, from which no string can be built. The copy is
        // taken before setenv, which may invalidate the pointer.
        savedPath = path ? path : "";
        ::setenv("PATH", (std::string(KESTROVA_PLATFORM_TOOLS_DIR) + ":" + savedPath).c_str(), 1);
        ::setenv(CameraParameterFile::kRootVariable, folder.c_str(), 1);
        reported.clear();
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        ::unsetenv(CameraParameterFile::kRootVariable);
        CameraParameterFile::setRoot("");
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed removal cannot fail the
        // test.
        std::filesystem::remove_all(folder, ignored);
    }
    // Reads the file afresh, past any ParamsManager cache. Keys here carry the group, as in
    // "kestrova.a", while getParams() uses the short "a".
    std::map<std::string, std::string> fileValues() {
        std::map<std::string, std::string> values;
        std::string error;
        CameraParameterFile::load(folder + "/parameters.conf", values, error);
        return values;
    }
    // Runs the default main context until `condition` holds.
    bool iterateUntil(const std::function<bool()>& condition) {
        return waitFor(
            [&] {
                // FALSE keeps each iteration from blocking; the inner loop handles all events that
                // are ready before the condition is looked at.
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                return condition();
            },
            30s);
    }

    std::string folder;
    std::string savedPath;
};

TEST_F(ParamsManagerTest, ReadsTrimmedValuesOfItsGroupAndSystemParameters) {
    ParamsManager params("kestrova");
    EXPECT_TRUE(params.addParam("Padded"));
    EXPECT_EQ(params.getParams().at("Padded"), "x");
    const Result<std::string> serial = params.getParam("Properties.System.SerialNumber");
    ASSERT_TRUE(serial.ok());
    EXPECT_EQ(*serial, "SN0001");
    // An unknown name is refused by each call, and the failed addParam must not leave an empty
    // entry behind in getParams().
    EXPECT_FALSE(params.getParam("Missing", true).ok());
    EXPECT_FALSE(params.addParam("Missing"));
    EXPECT_EQ(params.getParams().count("Missing"), 0u);
    EXPECT_FALSE(params.registerCallback("Missing", recordChange));
}

TEST_F(ParamsManagerTest, UpdateParamStoresTrimmedValueUnderItsKey) {
    ParamsManager params("kestrova");
    ASSERT_TRUE(params.addParam("Settings"));
    ASSERT_TRUE(params.addParam("LogLevel"));
    struct Case {
        std::string name;
        std::string value;
        bool changed;
        std::string key;
        std::string stored;
    };
    // The order matters, as all cases share one object: the second finds the "x" the first stored
    // and so reports no change, and "trace\t" is trimmed to the "trace" stored just before. The
    // group prefix may be missing or in another case.
    const std::vector<Case> cases = {
        {"root.kestrova.Settings", " x ", true, "Settings", "x"},
        {"root.kestrova.Settings", "x", false, "Settings", "x"},
        {"KESTROVA.LogLevel", "trace", true, "LogLevel", "trace"},
        {"LogLevel", "trace\t", false, "LogLevel", "trace"},
        {"root.kestrova.Unknown", "y", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        EXPECT_EQ(params.updateParam(c.name, c.value), c.changed);
        if (!c.key.empty()) {
            EXPECT_EQ(params.getParams().at(c.key), c.stored);
        }
    }
    EXPECT_EQ(params.getParams().count("Unknown"), 0u);
    EXPECT_EQ(params.getParams().size(), 2u);
}

TEST_F(ParamsManagerTest, ChangeByToolReachesCallbackOnMainLoop) {
    ParamsManager params("kestrova");
    ASSERT_TRUE(params.addParam("LogLevel"));
    ASSERT_TRUE(params.registerCallback("LogLevel", recordChange));
    ASSERT_TRUE(params.setParam("LogLevel", " trace "));
    ASSERT_TRUE(iterateUntil([] { return !reported.empty(); }));
    // Guards the reads of reported[0] below, and shows that one write gives one report.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, "root.kestrova.LogLevel");
    EXPECT_EQ(reported[0].second, "trace");
    EXPECT_EQ(fileValues()["kestrova.LogLevel"], "trace");

    // update() reports a value that differs from the cache each time, until
    // updateParam has stored it.
    reported.clear();
    // The cache still holds "debug" while the file says "trace", so two calls make two reports.
    params.update();
    params.update();
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_TRUE(params.updateParam(reported[0].first, reported[0].second));
    reported.clear();
    params.update();
    EXPECT_TRUE(reported.empty());
}

TEST_F(ParamsManagerTest, SetParamRefusesWhatTheStoreCannotHold) {
    ParamsManager params("kestrova");
    EXPECT_FALSE(params.setParam("NotDeclared", "1"));
    // The file keeps one parameter per line, so a value with a line break cannot be stored.
    EXPECT_FALSE(params.setParam("a", "two\nlines"));
    // Shell syntax in a value is only text.
    EXPECT_TRUE(params.setParam("a", "'; touch " + folder + "/owned; echo '"));
    EXPECT_EQ(fileValues()["kestrova.a"], "'; touch " + folder + "/owned; echo '");
    // Had a shell run the value, its quote would have closed the argument and touch would have
    // created this file.
    EXPECT_FALSE(std::filesystem::exists(folder + "/owned"));
}

TEST_F(ParamsManagerTest, LoadFromFileSetsEachNameValueLine) {
    ParamsManager params("kestrova");
    // A line is split at its first equals sign, so a becomes "b=c"; a line without one is passed
    // over, and "b=" stores an empty value.
    writeTextFile(folder + "/load.txt", "a=b=c\nno equals sign\nb=\n");
    params.loadFromFile(folder + "/load.txt");
    EXPECT_EQ(fileValues()["kestrova.a"], "b=c");
    EXPECT_EQ(fileValues()["kestrova.b"], "");

    // Only added parameters are saved: b was loaded too but is absent from the result. The lines
    // come sorted by name, capitals first, not in the order of adding.
    ASSERT_TRUE(params.addParam("a"));
    ASSERT_TRUE(params.addParam("LogLevel"));
    params.saveToFile(folder + "/saved.txt");
    EXPECT_EQ(readTextFile(folder + "/saved.txt"), "LogLevel=debug\na=b=c\n");
}

TEST_F(ParamsManagerTest, ConcurrentToolWritesLoseNoChange) {
    std::vector<pid_t> writers;
    const std::string tool = std::string(KESTROVA_PLATFORM_TOOLS_DIR) + "/parhandclient";
    // Starts all 30 writers, ten for each of three names, before waiting for one, so that their
    // writes can overlap.
    for (int round = 0; round < 10; ++round)
        for (const char* name : {"kestrova.a", "kestrova.b", "kestrova.Settings"})
            writers.push_back(spawnProgram({tool, "set", name, std::string(name) + std::to_string(round)}));
    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every line is still there, each with a value one of its writers set.
    std::map<std::string, std::string> values = fileValues();
    EXPECT_EQ(values.size(), 6u);
    // Which round wins is not fixed, so only the start is checked: "kestrova.a7" passes for
    // kestrova.a, while a value written to the wrong name fails.
    for (const char* name : {"kestrova.a", "kestrova.b", "kestrova.Settings"})
        EXPECT_EQ(values[name].rfind(name, 0), 0u) << values[name];
    EXPECT_EQ(values["Properties.System.SerialNumber"], "SN0001");
}

} // namespace
