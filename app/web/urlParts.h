#pragma once

#include <string>

// A URL split into the parts the camera proxy composes. `compose` writes the
// parts a mask selects; credentials only when both user and password are set,
// the port only when set.
class UrlParts {
public:
    enum Part { Scheme = 1, Host = 2, Port = 4, Path = 8, Credentials = 16, All = 31 };

    UrlParts() = default;
    explicit UrlParts(const std::string& text);

    std::string compose(int mask = All) const;
    // Fills the parts from a URL text; parts the text lacks are left as they are.
    void parse(const std::string& text);

    std::string url; // the parsed text, without one trailing "/"
    std::string scheme;
    std::string host;
    std::string port;
    std::string path; // with its leading "/"
    std::string user;
    std::string password;
};
