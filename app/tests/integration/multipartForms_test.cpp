// Bodies that real clients send: curl -F and Chromium's FormData, captured
// by a server of the test's own and parsed in every chunk split.
#include "testSupport/childProcess.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/multipartFeed.h"
#include "testSupport/tempDir.h"
#include "web/multipartParser.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The tail after the 768 bytes holds near misses of a delimiter: CR LF and two dashes start one,
// but what follows breaks the match. A parser must hand such bytes back as content, even when a
// chunk ends in the middle of them.
std::string everyByteThrice() {
    std::string bytes;
    for (int i = 0; i < 256 * 3; ++i)
        bytes += static_cast<char>(i % 256);
    return bytes + "\r\n--\r\n\r\n--x";
}

// Shared by both tests, so curl's arguments and the browser's form must produce the same fields.
// The two a[] values are expected under a0 and a1, numbered in the order sent.
const std::map<std::string, ParsedField> kExpected = {
    {"title", {MPFD::Field::TextType, "hello world", "", ""}},
    {"note", {MPFD::Field::TextType, "line one\r\nline two\r\n", "", ""}},
    {"a0", {MPFD::Field::TextType, "1", "", ""}},
    {"a1", {MPFD::Field::TextType, "2", "", ""}},
    {"clip", {MPFD::Field::FileType, everyByteThrice(), "clip.bin", "application/octet-stream"}},
    {"empty", {MPFD::Field::FileType, "", "empty.txt", "text/plain"}},
};

struct Capture {
    // Declared before the server, so it is destroyed after it: the directory handed to the child
    // outlasts the process object.
    TempDir dir{"kestrova_forms"};
    ChildProcess server;
    std::string port;

    bool start() {
        if (!server.start(
                {"/usr/bin/python3", std::string(KESTROVA_APP_TEST_TOOLS_DIR) + "/formCaptureServer.py", dir.path()}) ||
            !server.waitForOutput("PORT ", 30s))
            return false;
        const std::string& out = server.standardOutput();
        // For "PORT 4567\n" at the start, at is 5 and the newline is at 9, so four characters are
        // taken.
        const size_t at = out.find("PORT ") + 5;
        port = out.substr(at, out.find('\n', at) - at);
        return true;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
};

// Costs two passes of size + 1 + 97 parses: a 2000-byte body is parsed 4196 times, so keep the
// fields small. A failed ASSERT leaves only this function, which is why callers run it last.
void expectParsesInEverySplit(const std::string& contentType, const std::string& body) {
    TempDir files("kestrova_forms_tmp");
    for (const std::string& folder : {std::string(), files.path()}) {
        // Both ends are included, so the whole body also arrives on one side of the cut.
        for (size_t cut = 0; cut <= body.size(); ++cut) {
            const ParsedForm form = parseInChunks(contentType, body, {cut}, folder);
            ASSERT_EQ(form.error, "") << "cut at " << cut;
            ASSERT_EQ(form.fields, kExpected) << "cut at " << cut;
            ASSERT_TRUE(form.finished);
        }
        for (size_t size = 1; size <= 97; ++size) {
            std::vector<size_t> cuts;
            // Ten bytes in chunks of 4 are cut at 4 and 8, leaving a last chunk of 2.
            for (size_t at = size; at < body.size(); at += size)
                cuts.push_back(at);
            ASSERT_EQ(parseInChunks(contentType, body, cuts, folder).fields, kExpected) << "chunks of " << size;
        }
    }
}

TEST(MultipartForms, CurlBodiesParseInEveryChunkSplit) {
    Capture capture;
    ASSERT_TRUE(capture.start()) << capture.server.standardError();
    const std::string note = capture.dir.writeFile("note.txt", "line one\r\nline two\r\n");
    const std::string clip = capture.dir.writeFile("clip.bin", everyByteThrice());
    const std::string empty = capture.dir.writeFile("empty.txt", "");
    // With "<" curl sends the file's content as a plain text field; with "@" it sends an upload
    // with a file name. The explicit types keep curl from choosing its own.
    const ProcessResult curl =
        runProcess({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-F", "title=hello world", "-F", "note=<" + note, "-F",
                    "a[]=1", "-F", "a[]=2", "-F", "clip=@" + clip + ";type=application/octet-stream", "-F",
                    "empty=@" + empty + ";type=text/plain", capture.url("/upload")},
                   60s);
    ASSERT_EQ(curl.exitStatus, 0) << curl.standardError;
    // The captured files are read only after this line appears; curl's exit alone does not show
    // that they are there.
    ASSERT_TRUE(capture.server.waitForOutput("BODY 1", 30s));
    const std::string type = readWholeFile(capture.dir.file("1.type"));
    const std::string body = readWholeFile(capture.dir.file("1.body"));
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    expectParsesInEverySplit(type, body);
}

TEST(MultipartForms, ChromiumFormDataParsesInEveryChunkSplit) {
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
    Capture capture;
    ASSERT_TRUE(capture.start()) << capture.server.standardError();
    // Declared after capture, so the browser object goes first, while its profile directory still
    // exists.
    ChildProcess browser;
    ASSERT_TRUE(
        browser.start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                       "--user-data-dir=" + capture.dir.file("profile"), "--no-first-run", capture.url("/form.html")}));
    ASSERT_TRUE(capture.server.waitForOutput("BODY 1", 90s)) << browser.standardError().substr(0, 2000);
    const std::string type = readWholeFile(capture.dir.file("1.type"));
    const std::string body = readWholeFile(capture.dir.file("1.body"));
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=----WebKitFormBoundary", 0), 0u) << type;
    expectParsesInEverySplit(type, body);
}

} // namespace
