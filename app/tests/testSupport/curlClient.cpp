/*
 * Runs curl as a child process and splits its output, headers and body together, into a reply.
 * Interim header blocks are dropped until the final one is found, and the header lookups then
 * search that block's text anew at each call.
 */
#include "testSupport/curlClient.h"

#include "testSupport/childProcess.h"

#include <cstdlib>
#include <strings.h>

namespace {

// The first match wins. The colon must stand exactly at the name's length, so "ETag" does not
// match "ETag-Old: x", and a status line without a colon is passed over. `found` tells an empty
// value from an absent header.
std::string headerLine(const std::string& headers, const std::string& name, bool& found) {
    found = false;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos)
            end = headers.size();
        const std::string line = headers.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            found = true;
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ')
                ++value;
            return line.substr(value);
        }
        start = end + 2;
    }
    return "";
}

} // namespace

std::string CurlReply::header(const std::string& name) const {
    bool found = false;
    return headerLine(headers, name, found);
}

bool CurlReply::hasHeader(const std::string& name) const {
    bool found = false;
    headerLine(headers, name, found);
    return found;
}

CurlReply curlRequest(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Longer than curl's own 30 s, so that curl normally times out first and reports it itself.
    const ProcessResult result = runProcess(argv, std::chrono::seconds(60));
    CurlReply reply;
    reply.exitStatus = result.exitedNormally ? result.exitStatus : -1;
    reply.error = result.standardError;
    std::string rest = result.standardOutput;
    // Interim replies (100 Continue) come before the final one.
    for (;;) {
        const size_t end = rest.find("\r\n\r\n");
        // Without a blank line there is no complete header block: what came is kept as headers,
        // and httpStatus stays 0.
        if (end == std::string::npos) {
            reply.headers = rest;
            return reply;
        }
        reply.headers = rest.substr(0, end);
        rest = rest.substr(end + 4);
        if (reply.headers.rfind("HTTP/1.1 1", 0) != 0)
            break;
    }
    reply.body = rest;
    // In "HTTP/1.1 404 Not Found" the status begins at index 9, and atoi stops at the space after
    // 404.
    if (reply.headers.size() > 12)
        reply.httpStatus = std::atoi(reply.headers.c_str() + 9);
    return reply;
}
