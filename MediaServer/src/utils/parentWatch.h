#pragma once

#include <memory>
#include <string>

// Ends this process when the process that started it ends, however it ends
// (a crash or SIGKILL included). The parent passes the read end of a pipe
// whose write end only it holds, and names its descriptor in an environment
// variable; the kernel closes the write end when the parent goes, so the
// read end sees end-of-file. The watch then asks for the orderly exit with
// SIGTERM (whose handler the process has installed), and ends the process
// outright if it has not finished within `exitLimit`.
class ParentWatch {
public:
    // The variable that names the descriptor, and the fixed descriptor the
    // parent puts the pipe on.
    static constexpr const char* kEnvironmentVariable = "KESTROVA_MS_PARENT_FD";

    // A watch of the descriptor named in the environment (the variable is
    // removed, so nothing this process starts inherits it); null when there
    // is none or it names no pipe. Call after the SIGTERM handler is set.
    static std::unique_ptr<ParentWatch> fromEnvironment(int exitLimitSeconds = 10);

    // The orderly exit has begun (the process no longer handles SIGTERM as
    // it did): a parent that ends from now on asks for no SIGTERM, which
    // could find the default action and end the process by it; the exit
    // limit still holds.
    void exiting();

    // Stops the watch: an exit this process makes on its own.
    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

private:
    struct State;
    explicit ParentWatch(std::unique_ptr<State> state);
    // The thread: waits for the parent's end, then ends this process.
    static void run(State* state);
    std::unique_ptr<State> state;
};
