#pragma once

// The application's string, file and system helpers in one include.
#include "runtime/utilsFile.h"
#include "runtime/utilsString.h"
#include "runtime/utilsSystem.h"
