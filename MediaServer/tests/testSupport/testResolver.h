#pragma once

#include "testSupport/tempDir.h"
#include "testSupport/testNameServer.h"

// Points the server's resolver at a test name server of its own for the
// lifetime of the object (so no test asks this machine's name server), and
// back at the system's configuration after.
class TestResolver {
public:
    // `options` goes into the resolv.conf's options line.
    explicit TestResolver(const std::string& options = "timeout:3 attempts:2");
    ~TestResolver();
    TestResolver(const TestResolver&) = delete;
    TestResolver& operator=(const TestResolver&) = delete;

    TestNameServer& names() { return server; }
    bool started() const { return server.port() != 0; }

private:
    TempDir folder{"test_resolver"};
    TestNameServer server;
};
