/*
 * Runs the Python client as a child process and turns its printed lines into records that tests
 * can search. start() builds the command line; waitFor() and readOutput() take up new output. The
 * queries parse everything taken up so far afresh through lines(), so their results are copies
 * that do not change as more output arrives.
 */
#include "testSupport/wsTestClient.h"

#include <cstdlib>

bool WsTestClient::start(const std::string& url, const std::string& subprotocol,
                         const std::vector<std::string>& steps, const std::vector<std::string>& headers) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KESTROVA_APP_TEST_TOOLS_DIR) + "/wsTestClient.py",
                                     url, subprotocol};
    // Each header becomes two arguments, placed before the steps.
    for (const std::string& header : headers) {
        argv.push_back("--header");
        argv.push_back(header);
    }
    argv.insert(argv.end(), steps.begin(), steps.end());
    return process.start(argv);
}

std::vector<WsTestClient::Line> WsTestClient::lines() const {
    std::vector<Line> result;
    const std::string& output = process.standardOutput();
    size_t start = 0;
    // Only whole lines: the client may be half-way through printing one.
    for (size_t end = output.find('\n'); end != std::string::npos; start = end + 1, end = output.find('\n', start)) {
        const std::string text = output.substr(start, end - start);
        Line line;
        // Just the first two blanks separate fields: "RECV 1500 hello world" gives kind RECV,
        // timeNs 1500 and text "hello world". A line without a blank is all kind, with time 0 and
        // no text.
        const size_t first = text.find(' ');
        line.kind = text.substr(0, first);
        if (first != std::string::npos) {
            const size_t second = text.find(' ', first + 1);
            line.timeNs = std::strtoll(text.c_str() + first + 1, nullptr, 10);
            if (second != std::string::npos)
                line.text = text.substr(second + 1);
        }
        result.push_back(line);
    }
    return result;
}

std::optional<WsTestClient::Line> WsTestClient::find(const std::string& kind, const std::string& needle) const {
    for (const Line& line : lines()) {
        // The kind must match whole, the needle anywhere in the text; an empty needle matches any
        // text. The earliest such line wins.
        if (line.kind == kind && line.text.find(needle) != std::string::npos)
            return line;
    }
    return std::nullopt;
}

bool WsTestClient::waitFor(const std::string& kind, const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Searching before the deadline check means that even a limit of 0 finds a line already
        // taken up.
        if (find(kind, needle))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Asked before the read, not after: a client could print its last line and exit between a
        // read and a later question, and that line would be missed. This way one more read and
        // search follow the exit that was seen.
        const bool ended = !process.running();
        // Reads what the client printed meanwhile (the needle never appears).
        process.waitForOutput(std::string(1, '\0'), std::chrono::milliseconds(20));
        if (ended)
            return find(kind, needle).has_value();
    }
}

std::vector<std::string> WsTestClient::received() const {
    std::vector<std::string> result;
    for (const Line& line : lines()) {
        if (line.kind == "RECV")
            result.push_back(line.text);
    }
    return result;
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
