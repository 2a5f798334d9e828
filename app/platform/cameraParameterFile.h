#pragma once

#include <map>
#include <string>
#include <vector>

// The file that stands in for the camera's parameter store: one parameter a
// line, "<name>=<value>", the name qualified by its group ("kestrova.LogLevel",
// "Properties.System.SerialNumber"); empty lines and lines starting with "#"
// are kept as they are. It lives in a folder of its own (option or
// environment), so that a demo set-up and each test run have their own.
namespace CameraParameterFile {

inline constexpr const char* kDefaultRoot = "/var/lib/kestrova-camera/";
inline constexpr const char* kRootVariable = "KESTROVA_PARAM_ROOT";
inline constexpr const char* kFileName = "parameters.conf";

// The folder, always ending with "/".
std::string root();
// An empty path restores the default (or the environment's choice).
void setRoot(const std::string& path);
// root() + kFileName
std::string filePath();

// A parameter name as stored: without the optional "root." in front.
std::string storedName(const std::string& name);

// Reads every parameter of the file; false (with a reason) when it cannot be
// read. A line without "=" that is not a comment is ignored.
bool load(const std::string& path, std::map<std::string, std::string>& values, std::string& error);
// The parameters of a file's text (a carriage return before a line's end is dropped).
void parse(const std::string& text, std::map<std::string, std::string>& values);

// The value of `name` as seen from `group`: "<group>.<name>" first, then the
// name as given (so that a group reads its own parameters by their short
// names and others by their full names). Returns the stored name it found,
// or "" when there is none.
std::string find(const std::map<std::string, std::string>& values, const std::string& group, const std::string& name);

// Changes an existing parameter, serialised with other writers through a lock
// file and replacing the file through a temporary file and a rename (so that
// readers see the old or the new file, never half of one). Unknown names and
// values with a line break are refused.
bool set(const std::string& path, const std::string& name, const std::string& value, std::string& error);

} // namespace CameraParameterFile
