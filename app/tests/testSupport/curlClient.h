#pragma once

#include <string>
#include <vector>

// One request made by the curl program.
struct CurlReply {
    int exitStatus = -1; // curl's own: 0 when a reply came
    int httpStatus = 0;
    std::string headers; // the final reply's header block
    std::string body;
    std::string error; // curl's standard error
    // The value of a reply header (name in any case); "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// curl -sS -i with these arguments (URL included), 30 s at most.
CurlReply curlRequest(const std::vector<std::string>& arguments);
