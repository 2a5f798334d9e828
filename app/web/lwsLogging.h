#pragma once

// Sends the errors and warnings of libwebsockets into the application's log
// (instead of the library's own standard-error output). Process-wide; the
// first call sets it up, later calls do nothing.
void routeLwsLogging();
