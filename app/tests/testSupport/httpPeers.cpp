/*
 * Provides the other ends for HTTP tests: nginx and a Python server as child processes on
 * loopback, and certificates made with openssl that can be given to nginx for HTTPS. The
 * constructors do their work before returning and report ordinary startup failures through
 * started() or `ok`, so a test checks those before it uses a URL or a path. nginx is given ports
 * chosen beforehand and may need several attempts, while the Python server reports its own port.
 */
#include "testSupport/httpPeers.h"

#include "testSupport/freePort.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A completed connect is proof enough that something listens; no request is sent, so the probe
// adds no request of its own.
bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// A tool that was ended by a signal counts as failed, as does one with a nonzero exit status.
bool run(const std::vector<std::string>& argv) {
    const ProcessResult result = runProcess(argv, std::chrono::seconds(120));
    return result.exitedNormally && result.exitStatus == 0;
}

} // namespace

NginxServer::NginxServer() : NginxServer(Options{}) {}

NginxServer::NginxServer(const Options& options) {
    std::filesystem::create_directories(root() + "/basic");
    // A port taken by someone else between the choice and nginx's bind: try others.
    for (int attempt = 0; attempt < 5 && !started(); ++attempt)
        startOnFreePorts(options);
}

// `process` is empty when the last attempt gave up after starting nginx. Members are destroyed in
// reverse order, so the process object goes before the folder it works in.
NginxServer::~NginxServer() {
    if (process)
        process->sendSignal(SIGKILL);
}

// The ports are stored only once nginx answers on them. Until then httpPort stays 0, which is what
// makes the constructor try again.
bool NginxServer::startOnFreePorts(const Options& options) {
    const int port = findFreeTcpPort();
    const int tlsPort = options.certificatePath.empty() ? 0 : findFreeTcpPort();
    // Neither port is held after it is found, so the two searches may return the same one; nginx
    // could not listen on it twice, and the attempt is given up.
    if (port == 0 || (!options.certificatePath.empty() && (tlsPort == 0 || tlsPort == port)))
        return false;
    const std::string d = dir.path();
    // apr1 password hash for the Basic area.
    const ProcessResult hash = runProcess({"/usr/bin/openssl", "passwd", "-apr1", options.basicPassword});
    // openssl ends its output with a newline, which also ends this line of the password file.
    dir.writeFile("htpasswd", options.basicUser + ":" + hash.standardOutput);
    // With master_process off here and "daemon off;" on the command line, nginx stays a single
    // foreground process, so a signal to the child reaches the server itself. The temporary paths
    // are set because the built-in ones may not be writable for an ordinary user.
    std::string config =
        "master_process off;\n"
        "pid " +
        d +
        "/nginx.pid;\n"
        "error_log " +
        d +
        "/error.log info;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  log_format tests '$request_method $uri $status \"$http_if_none_match\" \"$http_user_agent\"';\n"
        "  access_log " +
        d +
        "/access.log tests;\n"
        "  client_body_temp_path " +
        d +
        "/client_body;\n"
        "  proxy_temp_path " +
        d +
        "/proxy;\n"
        "  fastcgi_temp_path " +
        d +
        "/fastcgi;\n"
        "  uwsgi_temp_path " +
        d +
        "/uwsgi;\n"
        "  scgi_temp_path " +
        d +
        "/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(port) + ";\n";
    if (tlsPort != 0)
        config += "    listen 127.0.0.1:" + std::to_string(tlsPort) +
                  " ssl;\n"
                  "    ssl_certificate " +
                  options.certificatePath +
                  ";\n"
                  "    ssl_certificate_key " +
                  options.keyPath + ";\n";
    // A test's own directives come last inside the server block, so they may add locations but not
    // a further server.
    config += "    root " + root() +
              ";\n"
              "    location /basic/ { auth_basic \"kestrova test\"; auth_basic_user_file " +
              d + "/htpasswd; }\n" + options.serverConfig +
              "\n"
              "  }\n"
              "}\n";
    dir.writeFile("nginx.conf", config);
    process = std::make_unique<ChildProcess>();
    if (!process->start(
            {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g", "daemon off;"}))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // The 20 ms wait is also the pause between probes. An nginx that exits early, for example
        // because its port was taken, ends the loop at once instead of using up the 30 s.
        if (!process->running() || process->waitForExit(std::chrono::milliseconds(20)))
            break;
        if (acceptsConnections(port) && (tlsPort == 0 || acceptsConnections(tlsPort))) {
            httpPort = port;
            httpsPort = tlsPort;
            return true;
        }
    }
    // Reached when nginx has exited or has not answered in time; it is ended and dropped here so
    // that the next attempt starts afresh.
    process->sendSignal(SIGKILL);
    process->waitForExit(std::chrono::seconds(5));
    process.reset();
    return false;
}

std::string NginxServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort) + path;
}

// Meaningful only when a certificate was given; otherwise the port is 0.
std::string NginxServer::httpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(httpsPort) + path;
}

// The content is written beside the target and renamed over it, so a request gets the old file or
// the new one, not a half-written one. The path is returned even when the temporary file could not
// be opened; a failing rename throws.
std::string NginxServer::writeServedFile(const std::string& relativePath, const std::string& content) const {
    const std::string path = root() + "/" + relativePath;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A new file each time, so that nginx sees a new modification time and size.
    const std::string temporary = path + ".new";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        std::filesystem::rename(temporary, path);
    }
    return path;
}

std::string NginxServer::accessLog() const {
    return readWholeFile(dir.path() + "/access.log");
}

std::string NginxServer::errorLog() const {
    return readWholeFile(dir.path() + "/error.log");
}

// Returns early with `port` still 0 when the server does not start or prints no line within 60 s.
// Waiting for the newline makes sure that the whole port number has arrived.
PythonHttpServer::PythonHttpServer(const std::string& digestUser, const std::string& digestPassword,
                                   const std::string& ptzAuth) {
    if (!process.start({"/usr/bin/python3", std::string(KESTROVA_APP_TEST_TOOLS_DIR) + "/httpTestServer.py", digestUser,
                        digestPassword, ptzAuth}))
        return;
    if (!process.waitForOutput("\n", std::chrono::seconds(60)))
        return;
    const std::string& out = process.standardOutput();
    // From "PORT 40123\n", substr(5) leaves "40123\n", and stoi stops at the newline.
    if (out.rfind("PORT ", 0) == 0)
        port = std::stoi(out.substr(5));
}

std::string PythonHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

TestCertificates::TestCertificates() {
    const std::string d = dir.path();
    const std::string openssl = "/usr/bin/openssl";
    // Each request using these options makes a new P-256 key; -nodes leaves it unencrypted, so
    // that nginx can load it without a passphrase.
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The first list is taken by value, so `ecKey` stays unchanged for the next command.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    ok = run(with(with({openssl, "req", "-x509"}, ecKey),
                  {"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=kestrova test CA",
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"})) &&
         run(with(with({openssl, "req", "-x509"}, ecKey),
                  {"-keyout", d + "/other.key", "-out", d + "/other.pem", "-days", "2", "-subj",
                   "/CN=kestrova other CA", "-addext", "basicConstraints=critical,CA:TRUE"})) &&
         run(with(with({openssl, "req"}, ecKey),
                  {"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"})) &&
         run({openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
              dir.writeFile("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                          "extendedKeyUsage=serverAuth\n")});
    caPem = readWholeFile(d + "/ca.pem");
    otherCaPem = readWholeFile(d + "/other.pem");
    serverCertPath = d + "/server.pem";
    serverKeyPath = d + "/server.key";
    // Successful commands are not enough: both authority certificates must also have been read
    // back with content.
    ok = ok && !caPem.empty() && !otherCaPem.empty();
}
