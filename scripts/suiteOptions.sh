# Sourced by scripts/test.sh and scripts/repeatTests.sh: how ctest runs a
# build's suite, so that repeated runs meet what the test command meets.
# JOBS is the number of cores the suite may use.
#
# ctest runs more tests than there are cores: most suites spend their time
# waiting on peers, servers and timers, not computing. A suite that keeps a
# core busy (decoding, encoding, the browser) takes two slots (PROCESSORS);
# the long suites start first (COST) and those that mostly wait run in
# shards (see the SCHEDULE lists in MediaServer/tests/CMakeLists.txt and
# app/tests/CMakeLists.txt). The normal build runs five tests per two
# cores: its suite was bound by ctest's slots, not by the cores, at two per
# core. The sanitizer build runs two per core: its sanitized processes
# compute more and wait less, and at three per core on two busy cores its
# tests that answer within a time (the tracker's, the wait for a program's
# end) were starved past it.

# The sanitizers' options of the sanitizer build's tests and fuzz runs
# (the normal build's programs ignore them).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

suite_is_sanitized() {
  grep -q '^KESTROVA_SANITIZE:BOOL=ON' "$1/CMakeCache.txt" 2>/dev/null
}
# The tests ctest runs at once for the build folder $1.
suite_slots() {
  if suite_is_sanitized "$1"; then echo $((JOBS * 2)); else echo $((JOBS * 5 / 2)); fi
}
# ctest's time-out for one test of the build folder $1, in seconds.
suite_timeout() {
  if suite_is_sanitized "$1"; then echo 600; else echo 300; fi
}
