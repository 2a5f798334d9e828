// The web API server in the test process on a real loopback socket, with
// curl as the client: routing, the envelope, CORS preflight, form bodies,
// limits, and connections that hold the server without finishing a request.
#include "packageFolder.h"
#include "output/output.h"
#include "runtime/utilsString.h"
#include "testSupport/curlClient.h"
#include "testSupport/fileSizeLimit.h"
#include "testSupport/freePort.h"
#include "testSupport/kestrovaSetup.h"
#include "testSupport/loopbackConnect.h"
#include "testSupport/tempDir.h"
#include "testSupport/uploadClient.h"
#include "testSupport/wsTestClient.h"
#include "web/httpServer.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Fixture for the in-process tests. Each test gets its own temporary package folder and its own
// server. A test that needs other limits or services destroys the running server and calls
// startServer again.
class WebApi : public ::testing::Test {
protected:
    // Runs with the default limits even for tests that replace them at once, so those tests begin
    // by resetting this first server.
    void SetUp() override { startServer(HttpServer::Limits()); }
    void TearDown() override {
        // The server goes before the root is cleared, so no live server object is left to look up
        // its files under an empty root.
        server.reset();
        PackageFolder::setRoot("");
    }

    // Call it with no server running: the assignment below builds the new server before it
    // destroys an old one. A second call in the same test finds localdata already there; mkdir
    // then fails harmlessly and the files written so far stay. A failed start ends only this
    // helper, but gtest skips the test body when that happens within SetUp.
    void startServer(const HttpServer::Limits& limits) {
        ::mkdir(dir.file("localdata").c_str(), 0755);
        // The root is set before the server is built and started, so its first request already
        // resolves paths inside the temporary folder.
        PackageFolder::setRoot(dir.path());
        server = std::make_unique<HttpServer>(limits, services);
        // The lambda is handed a candidate port and says whether the server could start on it. The
        // port that worked comes back, and 0 means that none did.
        port = startOnFreeTcpPort([&](int candidate) { return server->start(candidate); }, 20);
        started = port != 0;
        ASSERT_TRUE(started);
    }

    // The path is appended without any escaping, so a test writes its query, its percent escapes
    // and its odd characters exactly as curl should be given them.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Not only for GET: `extra` holds curl options, and those such as `-X` or `--data-binary` turn
    // the call into an OPTIONS or a POST. The address is appended last, after the options.
    CurlReply get(const std::string& path, std::vector<std::string> extra = {}) const {
        extra.push_back(url(path));
        return curlRequest(extra);
    }

    // Declared before the server, so it is destroyed after it: members go in reverse order, and
    // the folder outlives whatever still uses it.
    TempDir dir{"kestrova_web"};
    // Handed over when the server is built. A test that swaps a service has to do so before
    // startServer; the server in place by then was built with the old set.
    HttpServer::Services services;
    std::unique_ptr<HttpServer> server;
    int port = 0;
    bool started = false;
};

TEST_F(WebApi, RoutesAnswerInTheEnvelope) {
    struct Case {
        std::string path;
        std::string body;
    };
    // The `action` cases differ only in letter case: `Action=get` works and `action=GET` does not,
    // so the argument's name is matched without regard to case and its value exactly. In the last
    // case the path itself holds a quote and a backslash, and the message must carry both escaped.
    const std::vector<Case> cases = {
        {"/api_check.cgi", R"({"status": 200, "message": "OK", "data": {}})"},
        {"/local/kestrova/api_check.cgi?x=1", R"({"status": 200, "message": "OK", "data": {}})"},
        // Messages are escaped as JSON text, the slash included.
        {"/nothing.cgi", R"({"status": 400, "message": "Http API: unknown request: \/nothing.cgi"})"},
        {"/clips.cgi", R"({"status": 400, "message": "HttpServer: Bad Request - no action specified"})"},
        {"/clips.cgi?action=GET", R"({"status": 400, "message": "HttpServer: Bad Request - no action specified"})"},
        {"/clips.cgi?Action=get", R"({"status": 200, "message": "OK", "data": {}})"},
        {"/network_camera_list.cgi", R"({"status": 200, "message": "OK", "data": []})"},
        {"/get_max_framerate.cgi", R"({"status": 400, "message": "Http API: no 'video_source' specified."})"},
        {"/a\"b\\.cgi", R"({"status": 400, "message": "Http API: unknown request: \/a\"b\\.cgi"})"},
    };
    for (const Case& c : cases) {
        // `--path-as-is` stops curl from tidying the path before it is sent, so the server sees
        // the path written in the table.
        const CurlReply reply = get(c.path, {"--path-as-is"});
        ASSERT_EQ(reply.exitStatus, 0) << c.path << reply.error;
        // The HTTP status is 200 even where the envelope says 400: these errors are reported in
        // the body, and a client has to read `status` there.
        EXPECT_EQ(reply.httpStatus, 200) << c.path;
        EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
    }
}

// One GET of `path` exactly as given, on a connection of its own; the reply's
// body ("" when none came).
std::string plainGet(int port, const std::string& path) {
    // A raw socket in place of curl: the exact test below makes ten requests for each of its 23
    // routes, and this way none of them needs a process of its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // `Connection: close` makes the end of the stream mark the end of the reply, so the read loop
    // needs no Content-Length. Without it the loop would wait for as long as the server kept the
    // connection open.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE it would
    // otherwise raise ends the whole test process. A short send counts as a failure and leaves the
    // reply empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Ends on 0 (end of stream) and on -1 (error) alike, keeping what had arrived until then.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
            reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The first blank line separates headers from body, and its four bytes are skipped. A reply
    // cut off before that line gives "", as does a failed connect.
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// Each route answers its own name, alone or behind the package's path on
// the camera's web server, and nothing else: a path that only contains it
// is unknown.
TEST_F(WebApi, RoutesMatchTheirPathExactly) {
    // Kept by hand: a route added to the server is covered here only once its name is added to
    // this list.
    const std::vector<std::string> routes = {
        "api_check.cgi",
        "streams.cgi",
        "clips.cgi",
        "playlists.cgi",
        "trackers.cgi",
        "output_info.cgi",
        "audio_push_info.cgi",
        "playlist_switch.cgi",
        "playlist_queue_push.cgi",
        "playlist_queue_clear.cgi",
        "playlist_queue_list.cgi",
        "playlist_queue_play_next.cgi",
        "clip_list.cgi",
        "clip_upload.cgi",
        "clip_remove.cgi",
        "clip_preview.cgi",
        "get_storage.cgi",
        "generate_silence.cgi",
        "proxy.cgi",
        "ws_authorization.cgi",
        "network_camera_list.cgi",
        "get_max_framerate.cgi",
        "report.cgi",
    };
    // Builds the expected refusal. The path comes without the query, because the server's message
    // leaves it out: `/x/clips.cgi?x=1` is reported as `\/x\/clips.cgi`.
    const auto unknown = [](const std::string& path) {
        return R"({"status": 400, "message": "Http API: unknown request: )" + Utils::jsonEscape(path) + "\"}";
    };
    for (const std::string& route : routes) {
        for (const std::string& path : {"/" + route, "/local/kestrova/" + route}) {
            // `x=1` means nothing to the routes, so several of them answer with an error of their
            // own. That is enough here: the request only has to reach its route, whatever the
            // route then says.
            const std::string body = plainGet(port, path + "?x=1");
            EXPECT_NE(body, "") << path;
            EXPECT_EQ(body.find("unknown request"), std::string::npos) << path << ": " << body;
        }
        // Each look-alike contains the full route name, so matching by substring, prefix or suffix
        // would let at least one of them through. `/x` + route, for example, ends in the name
        // without a slash before it.
        for (const std::string& path :
             {"/x/" + route, "/" + route + ".bak", "/" + route + "X", "/x" + route, "/" + route + "/",
              "/" + route + "/x", "/local/" + route, "/local/kestrova/x/" + route}) {
            EXPECT_EQ(plainGet(port, path + "?x=1"), unknown(path)) << path;
        }
    }
    // An upload to a look-alike is no upload: its body is read as any other.
    EXPECT_EQ(get("/x/clip_upload.cgi", {"-F", "clip_name=a"}).body, unknown("/x/clip_upload.cgi"));
}

TEST_F(WebApi, PreflightAnswersAnyPath) {
    // One path no route answers and one that would write a file. Both must get the same reply,
    // which shows that OPTIONS is answered without running a route.
    for (const std::string path : {"/nothing.cgi", "/clips.cgi?action=set"}) {
        // The requested header names must come back unchanged in Access-Control-Allow-Headers,
        // which is how the browser learns that it may send them.
        const CurlReply with = get(path, {"-X", "OPTIONS", "-H", "Access-Control-Request-Headers: content-type,x-a"});
        EXPECT_EQ(with.httpStatus, 200);
        EXPECT_EQ(with.body, "");
        EXPECT_EQ(with.header("Content-Type"), "text/plain charset=UTF-8");
        EXPECT_EQ(with.header("Access-Control-Allow-Headers"), "content-type,x-a");
        // The age is in seconds, so a browser may reuse this answer for up to two days, or less
        // where it has a lower cap of its own.
        EXPECT_EQ(with.header("Access-Control-Max-Age"), "172800");
        EXPECT_EQ(with.header("Content-Length"), "0");
        EXPECT_FALSE(with.hasHeader("Access-Control-Allow-Origin"));
        // Without a request for headers there is nothing to echo, and the reply must leave the
        // header out instead of sending it empty.
        const CurlReply without = get(path, {"-X", "OPTIONS"});
        EXPECT_EQ(without.httpStatus, 200);
        EXPECT_FALSE(without.hasHeader("Access-Control-Allow-Headers"));
    }
    // Nothing was written by the preflight of a set.
    EXPECT_EQ(readWholeFile(dir.file("localdata/clips.txt")), "");
}

TEST(WebApiForm, FormBodiesParseAsTheLibraryUnescapes) {
    using Map = std::map<std::string, std::string>;
    // The empty piece between `&&` and the bare `b` without an equals sign are dropped. The second
    // `a` replaces the first, and `K` keeps its capital: the parser does not fold case.
    EXPECT_EQ(HttpServer::parseFormData("a=1&&b&K=x%20y&a=2"), (Map{{"a", "2"}, {"K", "x y"}}));
    // An empty name and an empty value are both kept as long as there is an equals sign. `%zz` is
    // not hexadecimal and `%4` is one digit short, so both stay as literal text.
    EXPECT_EQ(HttpServer::parseFormData("=v&k=&x=%zz%4"), (Map{{"", "v"}, {"k", ""}, {"x", "%zz%4"}}));
    // A piece is split at its first equals sign, so the value may contain more of them. Only the
    // value is unescaped: the name stays `%41` while the value becomes `A`.
    EXPECT_EQ(HttpServer::parseFormData("a=b=c&%41=%41"), (Map{{"a", "b=c"}, {"%41", "A"}}));
    EXPECT_EQ(HttpServer::parseFormData(""), Map{});
}

TEST_F(WebApi, FormBodiesBecomeArgumentsOnlyWithTheFormType) {
    const std::string path = dir.file("localdata/clips.txt");
    // The known content tells the two actions apart: a get returns `kept`, whereas a set would
    // overwrite it with the body.
    writeTextFile(path, "kept");
    // The form's action replaces the URL's.
    CurlReply reply = get("/clips.cgi?action=set", {"--data-binary", "x=1&Action=get"});
    // curl labels `--data-binary` as a form unless told otherwise, so the body's `Action=get` wins
    // over the URL's set. The file text is put into the envelope as it is, without quotes.
    EXPECT_EQ(reply.body, R"({"status": 200, "message": "OK", "data": kept})");
    EXPECT_EQ(readWholeFile(path), "kept");
    // With a charset the body is not a form: the URL's action stands and the body is the text.
    reply = get("/clips.cgi?action=set", {"-H", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                                          "--data-binary", "action=get"});
    // An empty `data` object is the answer to a set. The body looks like a form but must end up in
    // the file as plain text.
    EXPECT_EQ(reply.body, R"({"status": 200, "message": "OK", "data": {}})");
    EXPECT_EQ(readWholeFile(path), "action=get");
}

TEST_F(WebApi, ClipsTextRoundTripsAndReportShowsIt) {
    // Quotes and a line break make this invalid as JSON, so the test fails if the route parses,
    // escapes or reformats the text on its way in or out.
    const std::string text = "not json \"at all\"\nsecond line";
    CurlReply reply = get("/clips.cgi?action=set", {"-H", "Content-Type: text/plain", "--data-binary", text});
    EXPECT_EQ(reply.body, R"({"status": 200, "message": "OK", "data": {}})");
    reply = get("/clips.cgi?action=get");
    EXPECT_EQ(reply.body, R"({"status": 200, "message": "OK", "data": )" + text + "}");

    reply = get("/report.cgi");
    EXPECT_EQ(reply.httpStatus, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    // The length must count the bytes of the whole report, including the two-line clip text that
    // is part of it.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    // `rfind` with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(reply.body.rfind("uptime: ", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find("\nRAM - available: "), std::string::npos);
    EXPECT_NE(reply.body.find(" MB\nInternal memory - available: "), std::string::npos);
    // The clip text appears in the middle of the report as it was stored, line break included. The
    // other three lists are blank because this test has set none of them.
    EXPECT_NE(reply.body.find(" MB\nStream list: \nClip list: " + text + "\nPlaylist list: \nTrackers list: \n"),
              std::string::npos)
        << reply.body;
}

// The configuration routes with an output of the test's own: what a set
// installs is what the file holds, and a rejected text changes neither.
class WebApiConfiguration : public WebApi {
protected:
    // The output has to be in `services` before the base SetUp runs, since that call builds the
    // server from them.
    void SetUp() override {
        services.output = std::make_shared<Output>(services.mediaServer);
        WebApi::SetUp();
    }
    // Refers to the output now in `services`. A test that installs a new one must call this again
    // and not keep the old reference.
    Output& output() { return *services.output; }
    // The JSON content type matters: with curl's default form type the text would be parsed into
    // arguments and would not reach the route as a body.
    CurlReply set(const std::string& route, const std::string& text) {
        return get(route + "?action=set", {"-H", "Content-Type: application/json", "--data-binary", text});
    }
};

TEST_F(WebApiConfiguration, GetAndSetRoundTripThroughTheOutput) {
    const std::string ok = R"({"status": 200, "message": "OK", "data": {}})";
    struct Case {
        std::string route;
        std::string file;
        std::string valid;
        std::string invalid;
        std::string label;
        // Feeds a text straight to an Output and returns the error. The test takes the expected
        // wording from there, so it checks how the route wraps the message and not the wording
        // itself.
        std::function<std::string(Output&, const std::string&)> setter;
    };
    const std::vector<Case> cases = {
        {"/streams.cgi", "streams.txt",
         R"({"cam1": {"ip": "10.0.0.1","port": 80,"auth": "root:pass","query": "camera=1","channel": "av"}})",
         R"({"cam1": {"ip": 5}})", "streams", [](Output& o, const std::string& t) { return o.setStreams(t).error(); }},
        {"/playlists.cgi", "playlists.txt", R"({"p0": {"stream_list": [{"video": {"stream_name": "cam1"}}]}})",
         R"({"p0": 5})", "playlists", [](Output& o, const std::string& t) { return o.setPlaylists(t).error(); }},
        {"/trackers.cgi", "trackers.txt", "{}", "[1, 2", "trackers",
         [](Output& o, const std::string& t) { return o.setTrackers(t).error(); }},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("localdata/" + c.file);
        // A configuration that was never set reads as an empty object, with status 200 and not an
        // error.
        EXPECT_EQ(get(c.route + "?action=get").body, ok) << "no file yet: " << c.route;
        EXPECT_EQ(set(c.route, c.valid).body, ok) << c.route;
        // The file must hold the bytes that were sent, not a version written out again from the
        // parsed configuration.
        EXPECT_EQ(readWholeFile(path), c.valid);
        EXPECT_EQ(get(c.route + "?action=get").body, R"({"status": 200, "message": "OK", "data": )" + c.valid + "}");

        // Rejected: the setter's own text after the prefix; file and state unchanged.
        Output reference(services.mediaServer);
        // A throwaway Output is used because running the invalid text through the server's own
        // would disturb the state under test. The assertion after it makes sure the text really is
        // invalid.
        const std::string error = c.setter(reference, c.invalid);
        ASSERT_NE(error, "");
        EXPECT_EQ(set(c.route, c.invalid).body,
                  R"({"status": 400, "message": ")" +
                      Utils::jsonEscape("HttpServer: Bad Request - " + c.label + " configuration: " + error) + "\"}");
        EXPECT_EQ(readWholeFile(path), c.valid);
        EXPECT_EQ(get(c.route + "?action=GET").body,
                  R"({"status": 400, "message": "HttpServer: Bad Request - no action specified"})");
    }
    // Checked after the loop, so after the rejected sets as well: `cam1` must have survived the
    // refusal that followed it.
    EXPECT_EQ(output().pending().take().configuration->streams->count("cam1"), 1u);
    // Playlists take the extra step of `update()` before `versionNames()` is read; without it the
    // names would not yet show what the set installed.
    output().playlists().update();
    EXPECT_EQ(output().playlists().versionNames().count("p0"), 1u);
}

// A set without a body, whatever the method, is refused on the three routes
// the output reads: the file keeps its bytes and the output its
// configuration. The clip list is the web interface's own text: an empty one
// is stored as it comes.
TEST_F(WebApiConfiguration, ASetWithoutABodyIsRefusedAndChangesNothing) {
    struct Route {
        std::string route, file, label, text;
        // Reads what the output holds at the moment of the call. It is called before and after
        // each refused request, so it has to give the same answer when nothing has changed.
        std::function<std::string(Output&)> state; // the names the output holds
    };
    // Joins the keys into one string for comparison: a map holding `cam1` gives `cam1;` and an
    // empty map gives "". Map order makes the result repeatable.
    const auto names = [](const auto& map) {
        std::string list;
        for (const auto& entry : map)
            list += entry.first + ";";
        return list;
    };
    // The first two texts end in white space that a parser ignores. If a refused set rewrote the
    // file from the parsed configuration, those bytes would be lost and the comparison would show
    // it.
    const std::vector<Route> routes = {
        {"/streams.cgi", "streams.txt", "streams",
         R"({"cam1": {"ip": "10.0.0.1","port": 80,"auth": "","query": "","channel": "av"}} )" "\n",
         [&](Output& o) { return names(*o.pending().take().configuration->streams); }},
        {"/playlists.cgi", "playlists.txt", "playlists",
         R"({"p0": {"stream_list": [{"video": {"stream_name": "cam1"}}]}})" "\n",
         [&](Output& o) {
             o.playlists().update();
             return names(o.playlists().versionNames());
         }},
        {"/trackers.cgi", "trackers.txt", "trackers",
         R"({"t": {"camera_view_number": 1,"width": 320,"height": 180,"fps": 10,"motion_history_frames": 25,)"
         R"("include_zone": [],"camera_list": []}})",
         [&](Output& o) { return names(*o.pending().take().configuration->trackers); }},
    };
    struct Request {
        std::string name;
        std::vector<std::string> curl;
    };
    // Four ways to arrive without a body: no content type chosen, JSON of length zero, a form of
    // length zero, and a plain GET. The refusal must not depend on which one it was.
    const std::vector<Request> requests = {
        {"POST without a body", {"-X", "POST"}},
        {"POST of an empty JSON body", {"-H", "Content-Type: application/json", "--data-binary", ""}},
        {"POST of an empty form", {"--data", ""}},
        {"GET", {}},
    };
    for (const Route& r : routes) {
        ASSERT_EQ(set(r.route, r.text).body, R"({"status": 200, "message": "OK", "data": {}})") << r.route;
        // Taken after a successful set and required to be non-empty; otherwise "unchanged" would
        // also hold for an output that took nothing at all.
        const std::string before = r.state(output());
        ASSERT_NE(before, "") << r.route;
        for (const Request& request : requests) {
            SCOPED_TRACE(r.route + ", " + request.name);
            EXPECT_EQ(get(r.route + "?action=set", request.curl).body,
                      R"({"status": 400, "message": "HttpServer: Bad Request - )" + r.label +
                          R"( configuration: the request has no body; send the whole file, {} for an empty one"})");
            EXPECT_EQ(readWholeFile(dir.file("localdata/" + r.file)), r.text);
            EXPECT_EQ(r.state(output()), before);
        }
    }
    const std::string clips = dir.file("localdata/clips.txt");
    for (const Request& request : requests) {
        SCOPED_TRACE("/clips.cgi, " + request.name);
        // Written again for each request, because the one before has just emptied the file and the
        // next would otherwise prove nothing.
        writeTextFile(clips, "kept");
        EXPECT_EQ(get("/clips.cgi?action=set", request.curl).body, R"({"status": 200, "message": "OK", "data": {}})");
        EXPECT_EQ(readWholeFile(clips), "");
    }
}

// What the media server would refuse is refused when it is set, with the
// reason; file and state stay as they were, so the output stays on air.
TEST_F(WebApiConfiguration, EntriesTheMediaServerWouldRefuseAreRefusedWhenSet) {
    const std::string valid = R"({"cam1": {"ip": "10.0.0.1","port": 80,"auth": "a:b","query": "","channel": "av"}})";
    ASSERT_EQ(set("/streams.cgi", valid).body, R"({"status": 200, "message": "OK", "data": {}})");
    // The reference for the check at the end. No stream text is accepted after this point, so the
    // output must still hold these same streams then.
    const auto before = output().pending().take().configuration->streams;
    struct Case {
        std::string route, text, reason;
    };
    const std::string stream = R"({"ip": "10.0.0.1","port": 80,"auth": "","query": "","channel": "av"})";
    const std::string unclean = "must be valid UTF-8 without control characters";
    const std::vector<Case> cases = {
        {"/streams.cgi", R"({"cam1": )" + Utils::replaceAll(stream, "80", "-5") + "}",
         "streams configuration: Invalid stream configuration (cam1): port -5 is not 1 to 65535"},
        {"/streams.cgi", R"({"cam1": )" + Utils::replaceAll(stream, "80", "70000") + "}",
         "streams configuration: Invalid stream configuration (cam1): port 70000 is not 1 to 65535"},
        {"/streams.cgi", R"({"cam1": )" + Utils::replaceAll(stream, "10.0.0.1", "") + "}",
         R"(streams configuration: Invalid stream configuration (cam1): ip "" is not a host name or address)"},
        {"/streams.cgi", R"({"cam\u0000": )" + stream + "}",
         "streams configuration: Invalid stream configuration: a stream name must not be empty and " + unclean},
        {"/streams.cgi", "{\"cam\xff\": " + stream + "}",
         "streams configuration: Invalid stream configuration: a stream name must not be empty and " + unclean},
        {"/streams.cgi", R"({"cam1": )" + Utils::replaceAll(stream, "\"av\"", "\"sound\"") + "}",
         R"(streams configuration: Invalid stream configuration (cam1): channel "sound" is not "av", "video" or "audio")"},
        {"/playlists.cgi", R"({"p0": {"stream_list": [{"video": {"stream_name": "cam\u0001"}}]}})",
         "playlists configuration: Invalid playlist configuration (p0): stream_name " + unclean},
        {"/trackers.cgi",
         R"({"t": {"camera_view_number": 1,"width": 320,"height": 180,"fps": 10,"motion_history_frames": 256,)"
         R"("include_zone": [],"camera_list": []}})",
         "trackers configuration: Invalid tracker configuration (t): motion_history_frames 256 is not 1 to 255"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set(c.route, c.text).body,
                  R"({"status": 400, "message": ")" + Utils::jsonEscape("HttpServer: Bad Request - " + c.reason) +
                      "\"}")
            << c.text;
    }
    EXPECT_EQ(readWholeFile(dir.file("localdata/streams.txt")), valid);
    EXPECT_EQ(output().pending().take().configuration->streams, before);
    output().playlists().update();
    EXPECT_TRUE(output().playlists().versionNames().empty());
    // No tracker text was accepted in this test, so the output has no trackers at all, not even an
    // empty set of them.
    EXPECT_FALSE(output().pending().take().configuration->trackers);
}

// A set whose file cannot be written (a full or read-only flash) answers an
// error and changes nothing: the file stays as it was (or missing), and the
// output never takes the new text, not even for a moment, so its worker
// has nothing to send the media server. Each configuration file alike.
TEST_F(WebApiConfiguration, AFailedWriteAnswersAnErrorAndChangesNothing) {
    // White space after the JSON keeps the text valid while taking it past the file size limit
    // below, so the write is the only step that can fail.
    const std::string padding(4096, ' ');
    const std::string stream = R"({"ip": "10.0.0.1","port": 80,"auth": "a:b","query": "","channel": "av"})";
    const std::string tracker = R"({"camera_view_number": 1,"width": 320,"height": 180,"fps": 10,)"
                                R"("motion_history_frames": 25,"include_zone": [],"camera_list": []})";
    struct Case {
        std::string route, file;
        std::string before; // "" = no file
        std::string after;
    };
    // The stream case without an earlier file covers what the others cannot: a failed first write
    // must not leave an empty or partial file behind.
    const std::vector<Case> cases = {
        {"/streams.cgi", "streams.txt", R"({"cam1": )" + stream + "}", R"({"cam2": )" + stream + "}" + padding},
        {"/streams.cgi", "streams.txt", "", R"({"cam2": )" + stream + "}" + padding},
        {"/playlists.cgi", "playlists.txt", R"({"p0": {"stream_list": [{"video": {"stream_name": "cam1"}}]}})",
         R"({"p0": {"stream_list": [{"video": {"stream_name": "cam2"}}]}})" + padding},
        {"/trackers.cgi", "trackers.txt", R"({"t1": )" + tracker + "}", R"({"t2": )" + tracker + "}" + padding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route + " " + c.before);
        const std::string path = dir.file("localdata/" + c.file);
        ::unlink(path.c_str());
        // A fresh output, published before the server's threads start, as start-up does.
        server.reset();
        // A new output for each case, so nothing installed by the previous one can pass for the
        // state this case expects.
        services.output = std::make_shared<Output>(services.mediaServer);
        startServer(HttpServer::Limits());
        // The starting state is set through the route and not written to disk directly, so that
        // the file and the output agree before the failure.
        if (!c.before.empty()) {
            ASSERT_EQ(set(c.route, c.before).body, R"({"status": 200, "message": "OK", "data": {}})");
        }
        // Besides giving the state to compare with, `take()` collects what the first set had left
        // waiting. Only then does the `waiting()` check after the failure speak of the failed set
        // alone.
        const auto before = output().pending().take().configuration;
        output().playlists().update();
        const auto versions = output().playlists().versionNames();
        CurlReply reply;
        {
            // The server runs in this process, so the limit applies to its writes. Over 4096 bytes
            // cannot fit into 1024. The braces lift the limit again before the checks.
            FileSizeLimit limit(1024);
            reply = set(c.route, c.after);
        }
        EXPECT_EQ(reply.body,
                  R"({"status": 500, "message": "HttpServer: Internal Server Error - cannot write )" + c.file + "\"}");
        EXPECT_EQ(readWholeFile(path), c.before);
        // Reading a missing file and reading an empty one both give "", so the existence of the
        // file is compared separately.
        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, !c.before.empty());
        // Nothing waits for the worker, and the current values are those of before.
        EXPECT_FALSE(output().pending().waiting());
        const auto after = output().pending().take().configuration;
        EXPECT_EQ(after->streams, before->streams);
        EXPECT_EQ(after->trackers, before->trackers);
        output().playlists().update();
        EXPECT_EQ(output().playlists().versionNames(), versions);
    }
}

TEST_F(WebApi, BodiesPastTheLimitAreRefusedWithAnError) {
    server.reset();
    started = false;
    HttpServer::Limits limits;
    // Small enough to test the edge exactly: 5000 bytes are refused and 1000 bytes, the limit
    // itself, are accepted.
    limits.maxBodyBytes = 1000;
    startServer(limits);
    const std::string big(5000, 'x');
    const std::string tooLarge = R"({"status": 413, "message": "Http API: request body too large"})";
    // Announced by its length, and sent in chunks.
    CurlReply reply = get("/clips.cgi?action=set", {"--data-binary", big});
    EXPECT_EQ(reply.body, tooLarge) << reply.error;
    // A chunked body announces no total, so the server can only notice the excess while reading,
    // whereas a Content-Length gives it away at the head.
    reply = get("/clips.cgi?action=set", {"-H", "Transfer-Encoding: chunked", "--data-binary", big});
    EXPECT_EQ(reply.body, tooLarge) << reply.error;
    EXPECT_EQ(readWholeFile(dir.file("localdata/clips.txt")), "");
    // A body at the limit passes.
    reply = get("/clips.cgi?action=set", {"--data-binary", std::string(1000, 'y')});
    EXPECT_EQ(reply.body, R"({"status": 200, "message": "OK", "data": {}})");
    // A header block past the cap gets the library's refusal; the server serves on.
    reply = get("/api_check.cgi", {"-H", "X-Big: " + std::string(64 * 1024, 'h')});
    // Here the HTTP status itself is the error, unlike the envelope errors sent with 200. Only the
    // range is checked because the library picks the code.
    EXPECT_GE(reply.httpStatus, 400);
    EXPECT_EQ(get("/api_check.cgi").body, R"({"status": 200, "message": "OK", "data": {}})");
}

// Only the head, with whatever length the caller wants to announce. Nothing ties that length to
// the bytes sent afterwards, which the tests below rely on.
std::string postHead(size_t length) {
    return "POST /clips.cgi?action=set HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(WebApi, RefusedBodyStillBeingSentGetsIts413) {
    // Far more than the socket buffers of both ends hold, refused at its head.
    const size_t bodySize = 16 * 1024 * 1024;
    const std::string piece(64 * 1024, 'b');
    // 16 MiB in pieces of 64 KiB makes 256 pieces with no pause. For all of them to be sent, the
    // server must go on reading a body it has already refused; if it stopped, the client would
    // stall or be reset before it saw the answer.
    UploadOutcome outcome = runUpload(port, {postHead(bodySize), piece, bodySize / piece.size(), "", 0ms});
    EXPECT_TRUE(outcome.sentAll) << outcome.sent << " bytes sent";
    EXPECT_NE(outcome.answer.find(R"({"status": 413, "message": "Http API: request body too large"})"),
              std::string::npos)
        << outcome.answer;
}

TEST_F(WebApi, ClientThatNeverStopsSendingIsCutOffAndOthersAreServed) {
    server.reset();
    started = false;
    HttpServer::Limits limits;
    // The two bounds on how long a refused body is still read. Each case below is meant to run
    // into a different one, so neither can cover for the other.
    limits.lingerTime = 1s;
    limits.maxLingerBytes = 8 * 1024 * 1024;
    startServer(limits);
    struct Case {
        const char* name;
        std::string piece;
        std::chrono::milliseconds pause;
    };
    // Cut off by the byte limit long before the time limit, and by the time
    // limit at 100 kB/s.
    const Case cases[] = {{"flood", std::string(64 * 1024, 'f'), 0ms}, {"trickle", std::string(1024, 't'), 10ms}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        UploadOutcome outcome;
        // The head announces 2^40 bytes, a total no client reaches here, so only the server can
        // end the transfer. `outcome` is written by this thread and read only after the join.
        std::thread client([&] { outcome = runUpload(port, {postHead(1ull << 40), item.piece, 0, "", item.pause}); });
        EXPECT_EQ(get("/api_check.cgi").body, R"({"status": 200, "message": "OK", "data": {}})");
        client.join();
        EXPECT_FALSE(outcome.sentAll);
        const double seconds = std::chrono::duration<double>(outcome.cutAfter).count();
        std::printf("%s: cut off after %.3f s and %zu bytes\n", item.name, seconds, outcome.sent);
        // The bytes the socket buffers of both ends hold come on top of the limit.
        EXPECT_LT(outcome.sent, limits.maxLingerBytes + 24 * 1024 * 1024);
        // 1024 bytes every 10 ms come to about 100 kB in the one second allowed, far below 8 MiB.
        // So the trickle must last the full second and stay under the byte limit, which proves
        // that the clock stopped it.
        if (std::string(item.name) == "trickle") {
            EXPECT_GE(seconds, 1.0);
            EXPECT_LT(outcome.sent, limits.maxLingerBytes);
        }
        // Holds for both cases. It leaves a loaded machine several times the one-second limit and
        // still fails if a client is kept on.
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(get("/api_check.cgi").body, R"({"status": 200, "message": "OK", "data": {}})");
    }
}

TEST_F(WebApi, MaxFramerateAsksTheImageServiceWithoutAShell) {
    // A folder apart from the package's own, so the script, its record and the file that must not
    // appear are not mixed with the server's files.
    TempDir tools("kestrova_dbus");
    // A stand-in for the camera's image service behind dbus-send: it records
    // its arguments and answers by the object path.
    const std::string standIn = tools.writeFile("dbus-send", R"(#!/bin/sh
printf '%s\n' "$@" > ")" + tools.file("arguments") + R"("
case "$4" in
  /com/axis/ImageControl/1/0) printf 'method return time=1.0 sender=:1.5 -> destination=:1.9 serial=7 reply_serial=2\n   variant       int32 25000\n' ;;
  /com/axis/ImageControl/2/0) printf '   variant       int32 fast\n' ;;
  *) echo "Error org.freedesktop.DBus.Error.UnknownObject" >&2; exit 1 ;;
esac
)");
    ::chmod(standIn.c_str(), 0755);
    // The program's path is one of the services, so changing it takes a new server; the old one
    // goes first.
    const auto restartWith = [&](const std::string& program) {
        server.reset();
        services.dbusSendProgram = program;
        startServer(HttpServer::Limits());
    };
    restartWith(standIn);
    struct Case {
        std::string source;
        std::string body;
    };
    // The service reports 25000 and the route answers 25, so the value is divided by 1000. A value
    // that is no number gives 0 with status 200, while a failing program gives 500. The last
    // source decodes to `1;touch ` and a path, which a shell would run as a second command.
    const std::vector<Case> cases = {
        {"1", R"({"status": 200, "message": "OK", "data": 25})"},
        {"2", R"({"status": 200, "message": "OK", "data": 0})"},
        {"3", R"({"status": 500, "message": "Http API: get framerate error."})"},
        {"1%3Btouch%20" + tools.file("hit"), R"({"status": 500, "message": "Http API: get framerate error."})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get("/get_max_framerate.cgi?video_source=" + c.source).body, c.body) << c.source;
    // The script overwrites its record on each run, so this is the last case. The semicolon and
    // the space arrive inside one single argument, the object path, with nothing split off.
    EXPECT_EQ(readWholeFile(tools.file("arguments")),
              "--system\n--dest=com.axis.ImageControl\n--print-reply\n/com/axis/ImageControl/1;touch " +
                  tools.file("hit") +
                  "/0\norg.freedesktop.DBus.Properties.Get\nstring:com.axis.ImageControl\nstring:SensorMaxFramerate\n");
    EXPECT_EQ(readWholeFile(tools.file("hit")), "");
    // Without the image service the route answers its error.
    restartWith(tools.file("missing"));
    EXPECT_EQ(get("/get_max_framerate.cgi?video_source=1").body,
              R"({"status": 500, "message": "Http API: get framerate error."})");
}

// Counts this process's open descriptors, which include both ends of a loopback connection because
// the server lives here too. Tests compare two counts to see whether connections were given back.
int openDescriptors() {
    int count = 0;
    // Reading the folder needs a descriptor itself, and it is counted along. Each call adds the
    // same one, so comparing two counts stays fair.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(fds))
            count += entry->d_name[0] != '.';
        ::closedir(fds);
    }
    return count;
}


// True once the server closed the connection (end of stream or reset).
bool closedByPeer(int fd) {
    // A timeout of zero makes this a glance, not a wait: nothing to read means that the connection
    // is still open.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char byte;
    // Takes one byte if a reply is waiting and then answers false. The caller asks repeatedly, so
    // a reply is used up byte by byte before the end of the stream shows.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

TEST_F(WebApi, HeldAndTricklingConnectionsAreReclaimedWhileCurlIsServed) {
    server.reset();
    started = false;
    HttpServer::Limits limits;
    // Short deadlines keep the test quick. They apply to a request as a whole, since a client that
    // sends a little all the time must still be closed.
    limits.headerTimeout = 2s;
    limits.bodyTimeout = 3s;
    startServer(limits);
    // Taken once the server is running and before the first client connects, so the server's own
    // descriptors are part of the baseline.
    const int before = openDescriptors();

    // 40 connections that say nothing, 40 that send a header a byte at a
    // time, 20 that send a header and then trickle a body.
    std::vector<int> idle, trickling, slowBodies;
    for (int i = 0; i < 40; ++i)
        idle.push_back(connectToLoopback(port));
    for (int i = 0; i < 40; ++i)
        trickling.push_back(connectToLoopback(port));
    // The head is complete, so these wait for their body. At one byte every 200 ms the announced
    // 1000 bytes would take 200 seconds, far beyond the three allowed.
    for (int i = 0; i < 20; ++i) {
        slowBodies.push_back(connectToLoopback(port));
        const std::string head = "POST /clips.cgi?action=set HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
        ASSERT_EQ(::send(slowBodies.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    for (int fd : idle)
        ASSERT_GE(fd, 0);
    // Atomic because the test thread sets it while the trickling thread reads it.
    std::atomic<bool> stopTrickle{false};
    std::thread trickle([&] {
        // The text has no blank line, so the header never ends, even when it starts over from its
        // first byte. One pass of its 54 bytes takes over ten seconds, against a header deadline
        // of two.
        const std::string header = "GET /api_check.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (size_t i = 0; !stopTrickle; ++i) {
            // The server closes these connections while the loop runs. The flags keep a closed one
            // from raising SIGPIPE and a full one from holding up the rest.
            for (int fd : trickling)
                ::send(fd, &header[i % header.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int fd : slowBodies)
                ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(200ms);
        }
    });

    // curl is answered promptly all the while.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/api_check.cgi").body, R"({"status": 200, "message": "OK", "data": {}})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    // Stops at the first connection still open, and the next round of waiting starts again from
    // the front.
    auto allClosed = [&](const std::vector<int>& fds) {
        for (int fd : fds)
            if (!closedByPeer(fd))
                return false;
        return true;
    };
    // Reclaimed after their deadlines (with room for a loaded machine), not held.
    EXPECT_TRUE(waitFor([&] { return allClosed(idle) && allClosed(trickling) && allClosed(slowBodies); }, 30s));
    stopTrickle = true;
    // Joined before the descriptors are closed. A closed number can be reused at once, and the
    // thread would then write into someone else's file or socket.
    trickle.join();
    // 40 silent, 40 slow in the header and 20 slow in the body make 100. The server's own count
    // shows that it ended them itself.
    EXPECT_GE(server->reclaimedConnections(), 100);
    for (int fd : idle)
        ::close(fd);
    for (int fd : trickling)
        ::close(fd);
    for (int fd : slowBodies)
        ::close(fd);
    // Waits because the server may release its ends a little after the clients close theirs.
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }, 30s)) << openDescriptors() << " " << before;
    EXPECT_EQ(get("/api_check.cgi").body, R"({"status": 200, "message": "OK", "data": {}})");
}

// Reads what has arrived on `fd` into `received`; true once the peer closed.
bool drainUntilClosed(int fd, std::string& received) {
    char buffer[4096];
    // Reads until nothing more is waiting, and keeps the bytes where closedByPeer throws them
    // away, because a refusal's text is looked at later.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // "Would block" means open but quiet. End of stream and other errors count as closed, and
        // asking again about a closed connection gives the same answer.
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Many clip uploads that trickle their bodies: only a few are taken at once,
// the rest are refused at once and the other routes answer throughout; an
// upload that stops sending is closed and leaves no file behind.
TEST_F(WebApi, SlowUploadsAreBoundedAndClosedWhileOtherRoutesAnswer) {
    server.reset();
    started = false;
    HttpServer::Limits limits;
    // Fewer than the 40 uploads, so curl can be served below only if the refused uploads give up
    // their places.
    limits.maxConnections = 32;
    // Well above the 300 ms between two trickled bytes, so an upload counts as stalled only once
    // the trickle stops.
    limits.uploadProgressTimeout = 2s;
    startServer(limits);
    const int before = openDescriptors();

    // Opens a file part that is never closed: no final boundary follows, so each upload taken
    // stays unfinished.
    const std::string part = "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string head = "POST /clip_upload.cgi?storage=FLASH HTTP/1.1\r\nHost: x\r\n"
                             "Content-Type: multipart/form-data; boundary=XB\r\nContent-Length: 100000\r\n\r\n" +
                             part;
    std::vector<int> uploads;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectToLoopback(port);
        ASSERT_GE(fd, 0);
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        uploads.push_back(fd);
    }
    std::atomic<bool> stopTrickle{false};
    std::thread trickle([&] {
        while (!stopTrickle) {
            for (int fd : uploads)
                ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(300ms);
        }
    });

    std::vector<std::string> received(uploads.size());
    // Counts the uploads not yet closed and, on the way, gathers what each was sent. `received`
    // runs parallel to `uploads`, and only the test thread touches it.
    const auto openUploads = [&] {
        size_t open = 0;
        for (size_t i = 0; i < uploads.size(); ++i)
            open += !drainUntilClosed(uploads[i], received[i]);
        return open;
    };
    EXPECT_TRUE(waitFor([&] { return openUploads() <= limits.maxUploadsInFlight; }, 30s)) << openUploads();
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/api_check.cgi").body, R"({"status": 200, "message": "OK", "data": {}})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // The server's own count is checked as well as the open sockets, so the limit is confirmed
        // from both ends.
        EXPECT_LE(server->uploadsInFlight(), limits.maxUploadsInFlight);
        // Five rounds take at least 2.5 seconds, longer than the two-second progress deadline. A
        // server that ignored the trickled bytes would have closed the uploads by the end of them.
        std::this_thread::sleep_for(500ms);
    }
    // The trickling ones are still taken: they make progress.
    EXPECT_EQ(openUploads(), limits.maxUploadsInFlight);
    const size_t refused = std::count_if(received.begin(), received.end(), [](const std::string& reply) {
        return reply.find("too many clip uploads, try again later") != std::string::npos;
    });
    // One refusal with the message is enough: the test does not demand the text from each closed
    // connection, only that the reason is given.
    EXPECT_GE(refused, 1u);

    // Stalled: closed after the progress deadline, their files gone.
    stopTrickle = true;
    trickle.join();
    EXPECT_TRUE(waitFor([&] { return openUploads() == 0; }, 30s)) << openUploads();
    // A closed socket does not yet mean that the server is done with the upload, so its count is
    // waited for separately.
    EXPECT_TRUE(waitFor([&] { return server->uploadsInFlight() == 0; }, 30s));
    for (int fd : uploads)
        ::close(fd);
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }, 30s)) << openDescriptors() << " " << before;
    // `is_empty` throws if the folder does not exist, and the fixture makes only `localdata`. The
    // upload route must therefore have created `clips`, and then removed the partial files from
    // it.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::is_empty(dir.file("localdata/clips")); }, 30s));
    EXPECT_EQ(get("/api_check.cgi").body, R"({"status": 200, "message": "OK", "data": {}})");
}

TEST(WebApiProgram, KestrovaServesTheApiAndEndsWhenItsPortIsTaken) {
    // From here on the real program runs in a process of its own, with ports taken from the setup
    // and not from the fixture above.
    KestrovaSetup setup;
    ASSERT_TRUE(setup.startKestrova());
    const std::string api = "http://127.0.0.1:" + std::to_string(setup.webPort());
    ASSERT_TRUE(waitFor([&] { return curlRequest({api + "/api_check.cgi"}).httpStatus == 200; }, 60s)) << setup.log();
    EXPECT_EQ(curlRequest({api + "/api_check.cgi"}).body, R"({"status": 200, "message": "OK", "data": {}})");
    // The event server's token: a JSON string of 20 letters and digits.
    const std::string token = curlRequest({api + "/ws_authorization.cgi"}).body;
    // Ends with the opening quote of the token, so the token starts exactly at `prefix.size()`.
    // The 22 characters after it are the 20 of the token, a quote and a brace.
    const std::string prefix = R"({"status": 200, "message": "OK", "data": ")";
    ASSERT_EQ(token.rfind(prefix, 0), 0u) << token;
    ASSERT_EQ(token.size(), prefix.size() + 22) << token;
    EXPECT_EQ(token.substr(prefix.size() + 20), "\"}");
    // The first character outside letters and digits must be the closing quote at position 20. An
    // earlier hit would mean a stray character within the token.
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", prefix.size()),
              prefix.size() + 20);
    // It authorizes a client of the event server once.
    const std::string send = R"(send={"authorization":")" + token.substr(prefix.size(), 20) + R"("})";
    // Uses the token as a real client would, which shows that the web API and the event server in
    // that process share it.
    WsTestClient client;
    ASSERT_TRUE(client.start("ws://127.0.0.1:" + std::to_string(setup.eventsPort()) + "/", "events",
                             {send, "until=OK", "close"}));
    ASSERT_TRUE(client.waitDone()) << client.output();
    ASSERT_FALSE(client.received().empty()) << client.output();
    EXPECT_NE(client.received().front().find("OK"), std::string::npos) << client.output();

    // A second kestrova on the same web port ends start-up with 1.
    KestrovaSetup second;
    std::vector<std::string> arguments = second.kestrovaArguments();
    // The last argument is the web port. The second setup's other ports stay its own, so this is
    // the only one that collides.
    arguments.back() = std::to_string(setup.webPort());
    std::string output;
    // The program has to end by itself for this to return, so the check covers both the exit and
    // its code.
    EXPECT_EQ(runProgram(arguments, &output), 1);
    EXPECT_NE(output.find("Cannot start http API server on port " + std::to_string(setup.webPort()) +
                          ": Address already in use"),
              std::string::npos)
        << output;
    // The first instance must have outlived the failed second start, and it ends with 0 when asked
    // to stop.
    EXPECT_EQ(setup.stopKestrova(SIGTERM), 0) << setup.log();
}

// Any of kestrova's own ports held by another program (here a plain
// listener of the test's): start-up ends with 1 before any media server,
// and the log names the server, its port and why.
TEST(WebApiProgram, AStartThatCannotListenSaysWhichPortAndWhy) {
    struct Case {
        const char* server;
        // A pointer to the getter, so one loop can ask each new setup for the port that belongs to
        // the server named beside it.
        int (KestrovaSetup::*port)() const;
    };
    const Case cases[] = {{"http API server", &KestrovaSetup::webPort},
                          {"websocket server", &KestrovaSetup::eventsPort},
                          {"admin websocket server", &KestrovaSetup::notificationPort}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        KestrovaSetup setup;
        // The port is read first and then occupied by the test, while the program is still to be
        // started with the same number in its arguments.
        const int port = (setup.*c.port)();
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Listening, not just bound: Linux refuses another bind to a port with a listener on it
        // even if the newcomer sets SO_REUSEADDR.
        ASSERT_EQ(::listen(listener, 4), 0);
        std::string output;
        // The listener stays open until the program has ended, so the port is taken for the whole
        // start-up.
        EXPECT_EQ(runProgram(setup.kestrovaArguments(), &output), 1) << output;
        ::close(listener);
        EXPECT_NE(output.find(std::string("Cannot start ") + c.server + " on port " + std::to_string(port) +
                              ": Address already in use"),
                  std::string::npos)
            << output;
        // With the program gone, no media server process may be left, whichever of the three ports
        // was taken.
        EXPECT_TRUE(setup.serverProcesses().empty());
    }
}

} // namespace
