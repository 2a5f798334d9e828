/*
 * Redirects the logger's process-wide output and level; the level is read before the constructor
 * body changes it, so the destructor can put it back.
 */
#include "testSupport/logCapture.h"

#include "utils/logger.h"

LogCapture::LogCapture() : dir("kestrova_log"), path(dir.file("server.log")), previousLevel(ServerLogger::getLevel()) {
    ServerLogger::setOutput(path);
    ServerLogger::setLevel(static_cast<int>(LogLevel::Debug));
}

LogCapture::~LogCapture() {
    ServerLogger::setOutput("");
    ServerLogger::setLevel(previousLevel);
}

std::string LogCapture::text() const {
    return readWholeFile(path);
}
