#pragma once

#include "testSupport/childProcess.h"
#include "testSupport/tempDir.h"

#include <memory>
#include <string>

// nginx from the system, run as the test's own process on free loopback
// ports with everything (configuration, logs, served files) in a folder of
// its own. Serves files of `root()` over HTTP, and over HTTPS when given a
// certificate; "/basic/" asks for Basic authorization.
class NginxServer {
public:
    struct Options {
        std::string certificatePath; // PEM; empty: no HTTPS
        std::string keyPath;
        std::string basicUser = "user";
        std::string basicPassword = "password";
        // Directives added to the server block, e.g. locations of a test's own.
        std::string serverConfig;
    };
    NginxServer();
    explicit NginxServer(const Options& options);
    ~NginxServer();

    bool started() const { return httpPort != 0; }
    std::string url(const std::string& path = "/") const;
    std::string httpsUrl(const std::string& path = "/") const;
    // The folder served; files written here are served at once.
    std::string root() const { return dir.path() + "/www"; }
    std::string writeServedFile(const std::string& relativePath, const std::string& content) const;
    // One line per request: method, URI, status, "If-None-Match value", "User-Agent value".
    std::string accessLog() const;
    std::string errorLog() const;

private:
    bool startOnFreePorts(const Options& options);

    TempDir dir{"kestrova_nginx"};
    std::unique_ptr<ChildProcess> process;
    int httpPort = 0;
    int httpsPort = 0;
};

// The project's test HTTP server (app/tests/tools/httpTestServer.py) for the
// cases nginx does not cover: echoing requests, ETag replies chosen by the
// test, a request that is never answered, Digest authorization, a PTZ
// camera's control path that asks for `ptzAuth` ("basic" or "digest")
// authorization with the same user and password.
class PythonHttpServer {
public:
    explicit PythonHttpServer(const std::string& digestUser = "user", const std::string& digestPassword = "password",
                              const std::string& ptzAuth = "digest");
    ~PythonHttpServer() = default;

    bool started() const { return port != 0; }
    std::string url(const std::string& path) const;
    int listeningPort() const { return port; }
    std::string standardError() const { return process.standardError(); }

private:
    ChildProcess process;
    int port = 0;
};

// A certificate authority and a server certificate it signed for 127.0.0.1
// and localhost, made with openssl in a folder of their own.
struct TestCertificates {
    TestCertificates();
    bool ok = false;
    std::string caPem;          // the authority's certificate, PEM text
    std::string serverCertPath; // server certificate (PEM file)
    std::string serverKeyPath;
    std::string otherCaPem; // an authority that signed nothing here

private:
    TempDir dir{"kestrova_certs"};
};
