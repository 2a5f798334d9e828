#include "configFile.h"

bool readConfigFile(ServerConfig&, const std::string&) { return false; }
