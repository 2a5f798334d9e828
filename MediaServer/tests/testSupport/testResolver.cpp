#include "testSupport/testResolver.h"

#include "tcp/nameLookup.h"

TestResolver::TestResolver(const std::string& options) {
    if (server.start("127.0.0.1"))
        setNameLookupConfiguration(writeResolvConf(folder.path(), server.nameserverEntry(), options));
}

TestResolver::~TestResolver() {
    setNameLookupConfiguration("");
}
