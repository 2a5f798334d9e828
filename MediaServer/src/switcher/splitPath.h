#pragma once

#include <string>

// folder: the path up to and including its last "/" (empty without one);
// name: the rest, cut before its last "." when it has one, which starts
// extension (dot included). Without a "." extension keeps what it held.
void splitPath(const std::string& path, std::string& folder, std::string& name, std::string& extension);
