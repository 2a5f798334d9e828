#pragma once

#include "testSupport/tempDir.h"
#include "testSupport/testNameServer.h"

#include <string>

// Points the C library's resolver of this thread, and of the threads it
// starts from now on, at a test name server of its own for the lifetime of
// the object (so no test asks this machine's name server): the thread takes
// a mount namespace of its own, where a resolv.conf, an nsswitch.conf
// (hosts: files dns unless told otherwise) and a hosts file of the test's
// are bound over the system's. The test may rewrite each in place while it
// runs. Not started when port 53 or a private mount namespace cannot be had
// here (not root): the test skips then.
class TestResolver {
public:
    // `options` goes into the resolv.conf's options line; `hostsSources`
    // into nsswitch.conf's hosts line.
    explicit TestResolver(const std::string& options = "timeout:3 attempts:2",
                          const std::string& hostsSources = "files dns");
    ~TestResolver();
    TestResolver(const TestResolver&) = delete;
    TestResolver& operator=(const TestResolver&) = delete;

    TestNameServer& names() { return server; }
    bool started() const { return bound; }
    // Why it did not start.
    const std::string& whyNot() const { return reason; }

    const std::string& resolvConf() const { return resolvConfPath; }
    const std::string& hostsFile() const { return hostsPath; }
    // Adds "address name" to the bound hosts file, in place.
    void addHostsEntry(const std::string& address, const std::string& name);

private:
    TempDir folder{"test_resolver"};
    TestNameServer server;
    std::string resolvConfPath;
    std::string hostsPath;
    std::string reason;
    bool bound = false;
};
