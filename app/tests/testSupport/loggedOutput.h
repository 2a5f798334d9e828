#pragma once

#include "runtime/logger.h"
#include "testSupport/stdoutCapture.h"

#include <functional>
#include <string>

// What the logger printed while `call` ran.
inline std::string logged(const std::function<void()>& call) {
    Logger::setConsoleOutput(true);
    StdoutCapture capture;
    call();
    return capture.text();
}
