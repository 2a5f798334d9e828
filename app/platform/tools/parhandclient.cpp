// Stand-in for the camera's parameter tool: "parhandclient set <name> <value>"
// changes a parameter in the parameter file, "parhandclient get <name>"
// prints one. The file's folder comes from "--param-root <folder>" before the
// command, or from the environment.
#include "cameraParameterFile.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: parhandclient [--param-root <folder>] set <name> <value>\n"
                         "       parhandclient [--param-root <folder>] get <name>\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--param-root") {
        CameraParameterFile::setRoot(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    const std::string path = CameraParameterFile::filePath();
    std::string error;
    if (args.size() == 3 && args[0] == "set") {
        if (!CameraParameterFile::set(path, args[1], args[2], error)) {
            std::fprintf(stderr, "parhandclient: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "get") {
        std::map<std::string, std::string> values;
        if (!CameraParameterFile::load(path, values, error)) {
            std::fprintf(stderr, "parhandclient: %s\n", error.c_str());
            return 1;
        }
        const std::string stored = CameraParameterFile::find(values, "", args[1]);
        if (stored.empty()) {
            std::fprintf(stderr, "parhandclient: unknown parameter: %s\n", args[1].c_str());
            return 1;
        }
        std::printf("%s\n", values[stored].c_str());
        return 0;
    }
    return usage();
}
