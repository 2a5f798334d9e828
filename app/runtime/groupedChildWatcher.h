#pragma once

// What GroupedChild and its watcher program agree on. The watcher is started
// as "<watcher> <program> [<argument>...]" with standard input, output and
// error in place for the program, and:
namespace GroupedChildWatcher {

// The watcher's file name, beside the program that starts it.
inline constexpr const char* kProgramName = "kestrova_group";
// The read end of the starting process's watch pipe: end-of-file once that
// process has ended, however it ended.
inline constexpr int kWatchFd = 3;
// Where the watcher writes the errno (an int) of a program that could not
// be started; closed without a word once the program runs.
inline constexpr int kReportFd = 4;
// The first descriptor the watcher closes: everything from here up.
inline constexpr int kFirstUnused = 5;

} // namespace GroupedChildWatcher
