#pragma once

#include <string>

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away. One per test keeps parallel tests apart.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kestrova_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes (truncates) a file below the folder and returns its path.
    std::string writeFile(const std::string& name, const std::string& contents) const;

private:
    std::string dir;
};

// Whole file as bytes; empty when it cannot be read.
std::string readWholeFile(const std::string& path);
