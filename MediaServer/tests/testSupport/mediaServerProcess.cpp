/*
 * Runs the server binary as a child process for a test and sends requests to its HTTP API with
 * curl. start() writes a merged configuration into the temporary directory, launches the child and
 * waits for its start-up line; the ports it picks are what the request methods use, so it has to
 * succeed before them. The child's output comes through a pipe, which the request and log methods
 * read as they go so that it doesn't fill and block the server. stop() ends the child and judges
 * how it ended.
 */
#include "testSupport/mediaServerProcess.h"

#include "testSupport/testNameServer.h"

#include "testSupport/countOf.h"
#include "testSupport/freePort.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

MediaServerProcess::MediaServerProcess() = default;

// The result of stop() is dropped here. It also works on an object that was never started, because
// `server` holds a ChildProcess from construction on.
MediaServerProcess::~MediaServerProcess() {
    stop();
}

bool MediaServerProcess::start(const std::string& notificationUrl, const std::string& logLevel,
                               const std::string& extraConfig) {
    // The extra keys replace the defaults: the server takes the first of
    // two equal keys, so they are merged rather than appended.
    rapidjson::Document extra;
    // One leading comma is cut off, so ,"a":1 becomes {"a":1}. An empty string becomes {}, which
    // parses as an object without members and changes nothing.
    extra.Parse(("{" + extraConfig.substr(!extraConfig.empty() && extraConfig[0] == ',' ? 1 : 0) + "}").c_str());
    if (extra.HasParseError() || !extra.IsObject())
        return false;
    // A free port can be taken by another test before the server binds it:
    // a server that ends at start-up is started again on other ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Both ports are chosen anew in each attempt. They are members because requests build
        // their URL from `port` and tests ask for either one.
        port = findFreeTcpPort();
        rtsp = findFreeTcpPort();
        // The URL and the log level are pasted in unescaped, so they must already be valid as the
        // inside of a JSON string.
        const std::string defaults = R"({"RTSP_address":"127.0.0.1","RTSP_port":)" + std::to_string(rtsp) +
                                     R"(,"API_address":"127.0.0.1","API_port":)" + std::to_string(port) +
                                     R"(,"API_username":"kvr","API_pass":"kelo","notification_url":")" +
                                     notificationUrl + R"(","log_level":")" + logLevel +
                                     R"(","io_read_thread_count":0})";
        rapidjson::Document config;
        config.Parse(defaults.c_str());
        const rapidjson::Value& keys = extra; // const iterators: clang finds the others' != ambiguous
        for (auto it = keys.MemberBegin(); it != keys.MemberEnd(); ++it) {
            // AddMember does not look for an equal key, so the default has to go first. With
            // "log_level":"info" in the extra keys, the default level is removed and "info" added
            // at the end. Of two equal extra keys the later one wins for the same reason.
            config.RemoveMember(it->name.GetString());
            // Name and value are copied with the allocator of `config`: moving them would empty
            // `extra`, which the next attempt needs again.
            config.AddMember(rapidjson::Value(it->name, config.GetAllocator()),
                             rapidjson::Value(it->value, config.GetAllocator()), config.GetAllocator());
        }
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        config.Accept(writer);
        // A new child for each attempt, so that the wait below looks at the output of this run and
        // not of the one that ended.
        server = std::make_unique<ChildProcess>();
        std::vector<std::string> argv{KESTROVA_MS_BINARY, dir.file("ms.pid"),
                                      dir.writeFile("config.json", text.GetString())};
        if (!resolvConf.empty())
            argv = withResolvConf(resolvConf, argv, hostsFile);
        // An empty command line is how withResolvConf reports that it can't put the files in
        // place. Other ports would not change that, so there is no further attempt.
        if (argv.empty() || !server->start(argv))
            return false;
        if (server->waitForOutput("Server successfully started"))
            return true;
        // The start-up line did not come. Whether the process ends within half a second tells a
        // server that gave up, which is worth a retry, from one that hangs.
        if (!server->waitForExit(std::chrono::milliseconds(500)))
            return false; // running but not started: no use trying again
        std::cerr << "kestrova_ms ended at start-up, trying other ports:\n"
                  << server->standardOutput() << server->standardError() << std::endl;
    }
    return false;
}

// Takes effect at the next start(), not on a running server. The paths are kept even when the
// result is false, and an empty path makes start() launch the binary directly.
bool MediaServerProcess::useResolvConf(const std::string& path, const std::string& hosts) {
    resolvConf = path;
    hostsFile = hosts;
    return !withResolvConf(path, {"/bin/true"}, hosts).empty();
}

bool MediaServerProcess::stop() {
    // A server that has already ended gives false, so a test that checks the result notices an
    // early end. A second stop() gives false too.
    if (!server->running())
        return false;
    server->sendSignal(SIGTERM);
    const bool ended = server->waitForExit();
    if (ended && server->exitedNormally() && server->exitStatus() == 0)
        return true;
    // The failing test prints the log; how it ended and what went to standard
    // error (sanitizer reports) are only here.
    std::cerr << "kestrova_ms did not stop cleanly: "
              << (!ended                  ? "still running"
                  : server->exitedNormally() ? "exit status " + std::to_string(server->exitStatus())
                                            : "signal " + std::to_string(server->terminationSignal()))
              << "\n"
              << server->standardError() << std::endl;
    return false;
}

// The wait is for a byte the log is not expected to hold; its purpose is to read what is in the
// pipe. The reference belongs to the current child and must not be kept across another start().
const std::string& MediaServerProcess::output() {
    server->waitForOutput("\x01", std::chrono::milliseconds(1));
    return server->standardOutput();
}

// `times` is the number of occurrences already seen: 0 waits for the first one, 2 for the third.
bool MediaServerProcess::waitForLogged(const std::string& text, size_t times, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countOf(output(), text) <= times) {
        // Counted once more before giving up, since text may have arrived after the loop's own
        // check. A server that has ended prints nothing new, so the rest of the time is not waited
        // out.
        if (std::chrono::steady_clock::now() >= deadline || !server->running())
            return countOf(output(), text) > times;
        server->waitForOutput("\x01", std::chrono::milliseconds(50));
    }
    return true;
}

MediaServerProcess::Reply MediaServerProcess::post(const std::string& path, const std::string& body) {
    // These are the credentials start() puts in the defaults. A test that replaces them through
    // extraConfig has to use postWith.
    return postWith(path, body, {"-u", "kvr:kelo"});
}

MediaServerProcess::Reply MediaServerProcess::post(const std::string& path, const std::string& body,
                                                   const std::function<void()>& meanwhile) {
    return postWith(path, body, {"-u", "kvr:kelo"}, meanwhile);
}

MediaServerProcess::Reply MediaServerProcess::postWith(const std::string& path, const std::string& body,
                                                       const std::vector<std::string>& curlOptions) {
    // The empty function selects the plain run without a callback.
    return postWith(path, body, curlOptions, {});
}

MediaServerProcess::Reply MediaServerProcess::postWith(const std::string& path, const std::string& body,
                                                       const std::vector<std::string>& curlOptions,
                                                       const std::function<void()>& meanwhile) {
    // Keeps the server's pipe from filling while curl waits for it.
    output();
    // -w makes curl add a line break and the status after the body, and the split below relies on
    // that. curl's own limit of 20 seconds lies under the 30 of the run with a callback, so curl
    // normally gives up by itself first.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), curlOptions.begin(), curlOptions.end());
    argv.insert(argv.end(), {"-X", "POST"});
    // Without a body, -X POST alone still makes it a POST.
    if (!body.empty())
        argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    // The server's pipe is kept from filling meanwhile too.
    const auto whileRunning = [&] {
        meanwhile();
        output();
    };
    // Calling an empty std::function throws, so whileRunning is handed over only when there is
    // something to call.
    const ProcessResult result =
        meanwhile ? runProcess(argv, std::chrono::seconds(30), whileRunning) : runProcess(argv);
    output();

    Reply reply;
    // The last line break is the one from -w, as the body may hold others: "a\nb\n200" gives the
    // body "a\nb" and the status 200.
    const size_t split = result.standardOutput.rfind('\n');
    // A run that did not finish gives a Reply with status 0. So does a failed connection, for
    // which curl writes 000.
    if (!result.finished || split == std::string::npos)
        return reply;
    reply.body = result.standardOutput.substr(0, split);
    reply.status = std::atoi(result.standardOutput.c_str() + split + 1);

    rapidjson::Document document;
    document.Parse(reply.body.c_str(), reply.body.size());
    // Status and body are already filled in, so a reply that is not the envelope still carries
    // both.
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("message"))
        return reply;
    const rapidjson::Value& message = document["message"];
    // A string is copied by its length, which keeps embedded zero bytes. Other values are written
    // as compact JSON, so {"a": 1} becomes {"a":1}.
    if (message.IsString()) {
        reply.message.assign(message.GetString(), message.GetStringLength());
    } else {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        message.Accept(writer);
        reply.message.assign(buffer.GetString(), buffer.GetSize());
    }
    return reply;
}
