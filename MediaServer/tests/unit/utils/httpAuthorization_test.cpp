#include "utils/httpAuthorization.h"
#include "utils/url.h"

#include "testSupport/childProcess.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The RFC 2617 section 3.5 exchange.
const std::string rfcChallenge = "Digest\r\n realm=\"testrealm@host.com\",\r\n qop=\"auth,auth-int\",\r\n"
                                 " nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",\r\n"
                                 " opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

HttpAuthorization makeAuthorization(const std::string& user, const std::string& password) {
    HttpAuthorization auth;
    auth.user = user;
    auth.password = password;
    return auth;
}

// The value of one key=value pair of a Digest line ("" when absent).
std::string field(const std::string& line, const std::string& key) {
    std::string needle = (line.find("Digest " + key + "=") != std::string::npos ? " " : ",") + key + "=";
    size_t pos = line.find(needle);
    if (pos == std::string::npos)
        return "";
    pos += needle.size();
    if (line[pos] == '"')
        return line.substr(pos + 1, line.find('"', pos + 1) - pos - 1);
    return line.substr(pos, line.find_first_of(",\r", pos) - pos);
}

struct DigestInput {
    std::string user, realm, password, method, uri, nonce, nc, cnonce, qop;
};

// Expected responses computed by Python's hashlib, as a server would.
std::vector<std::string> pythonResponses(const std::vector<DigestInput>& inputs) {
    std::string script = "import hashlib\n"
                         "h=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
                         "for u,r,p,m,uri,n,nc,cn,q in [";
    auto quote = [](const std::string& s) { return "'" + s + "'"; };
    for (const auto& i : inputs)
        script += "(" + quote(i.user) + "," + quote(i.realm) + "," + quote(i.password) + "," + quote(i.method) + "," +
                  quote(i.uri) + "," + quote(i.nonce) + "," + quote(i.nc) + "," + quote(i.cnonce) + "," + quote(i.qop) +
                  "),";
    script += "]:\n"
              "    ha1=h(u+':'+r+':'+p)\n"
              "    ha2=h(m+':'+uri+(':'+h('') if q=='auth-int' else ''))\n"
              "    print(h(':'.join([ha1,n,nc,cn,q,ha2])) if q else h(ha1+':'+n+':'+ha2))\n";
    auto result = runProcess({"/usr/bin/python3", "-c", script});
    EXPECT_TRUE(result.finished && result.exitStatus == 0) << result.standardError;
    std::vector<std::string> responses;
    std::istringstream lines(result.standardOutput);
    for (std::string line; std::getline(lines, line);)
        responses.push_back(line);
    return responses;
}

TEST(HttpAuthorizationTest, DigestReproducesTheRfc2617Example) {
    auto auth = makeAuthorization("Mufasa", "Circle Of Life");
    auth.setCnonce("0a4f113b");
    auth.parseChallenge(rfcChallenge);
    EXPECT_EQ(auth.scheme, HttpAuthorization::SchemeDigest);
    EXPECT_EQ(auth.parameters["realm"], "testrealm@host.com");
    EXPECT_EQ(auth.parameters["qop"], "auth,auth-int");

    std::string line = auth.getHeader("GET", "/dir/index.html");
    EXPECT_EQ(line, "Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
                    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"/dir/index.html\","
                    "response=\"6629fae49393a05397450978507c4ef1\",qop=auth,nc=00000001,cnonce=\"0a4f113b\","
                    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");
    EXPECT_EQ(auth.header, line);
}

// A strict server rejects a repeated nonce count: it rises per request on
// one nonce and starts again at 1 with a new nonce.
TEST(HttpAuthorizationTest, NonceCountRisesPerRequestAndResetsWithANewNonce) {
    auto auth = makeAuthorization("admin", "secret");
    auth.setCnonce("00112233aabbccdd");
    auth.parseChallenge("Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"");

    struct Step {
        std::string challenge; // "" = no new challenge before the request
        std::string method, uri, nonce, nc;
    };
    const std::vector<Step> steps = {
        {"", "DESCRIBE", "rtsp://cam/live", "n1", "00000001"},
        {"", "SETUP", "rtsp://cam/live/trackID=1", "n1", "00000002"},
        {"", "PLAY", "rtsp://cam/live", "n1", "00000003"},
        {"Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\", stale=TRUE", "PLAY", "rtsp://cam/live", "n2", "00000001"},
        {"", "OPTIONS", "*", "n2", "00000002"},
        {"Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\"", "OPTIONS", "*", "n2", "00000003"},
    };
    std::vector<DigestInput> inputs;
    std::vector<std::string> lines;
    for (const auto& step : steps) {
        if (!step.challenge.empty())
            auth.parseChallenge(step.challenge);
        lines.push_back(auth.getHeader(step.method, step.uri));
        inputs.push_back(
            {"admin", "cam", "secret", step.method, step.uri, step.nonce, step.nc, "00112233aabbccdd", "auth"});
    }
    auto expected = pythonResponses(inputs);
    ASSERT_EQ(expected.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(field(lines[i], "nc"), steps[i].nc) << i;
        EXPECT_EQ(field(lines[i], "nonce"), steps[i].nonce) << i;
        EXPECT_EQ(field(lines[i], "response"), expected[i]) << i;
    }
}

TEST(HttpAuthorizationTest, DigestVariants) {
    struct Case {
        std::string name, challenge;
        std::string qop;       // expected qop field ("" = none)
        std::string algorithm; // expected algorithm field
        std::string opaque;    // expected opaque field
        bool hasOpaque;
    };
    const std::vector<Case> cases = {
        {"no qop", "Digest realm=\"r\", nonce=\"abc\"", "", "", "", false},
        {"algorithm echoed", "Digest realm=\"r\", nonce=\"abc\", algorithm=MD5, qop=\"auth\"", "auth", "MD5", "",
         false},
        {"auth-int only", "Digest realm=\"r\", nonce=\"abc\", qop=\"auth-int\"", "auth-int", "", "", false},
        {"auth preferred", "Digest realm=\"r\", nonce=\"abc\", qop=\"auth-int, auth\"", "auth", "", "", false},
        {"unknown qop", "Digest realm=\"r\", nonce=\"abc\", qop=\"auth-conf\"", "", "", "", false},
        {"empty opaque echoed", "Digest realm=\"r\", nonce=\"abc\", opaque=\"\"", "", "", "", true},
        {"case-insensitive names", "DIGEST Realm=\"r\", NONCE=\"abc\", Opaque=\"o1\", QOP=auth", "auth", "", "o1",
         true},
        {"token values", "digest realm=r,nonce=abc,qop=auth", "auth", "", "", false},
        {"second challenge ignored", "Digest realm=\"r\", nonce=\"abc\", Basic realm=\"other\"", "", "", "", false},
        {"nameless values skipped", "Digest =x, realm=\"r\",, = \"y\", nonce=abc, =", "", "", "", false},
    };
    std::vector<DigestInput> inputs;
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        auto auth = makeAuthorization("user", "pass word");
        auth.setCnonce("cafebabe12345678");
        auth.parseChallenge(c.challenge);
        ASSERT_EQ(auth.scheme, HttpAuthorization::SchemeDigest) << c.name;
        std::string line = auth.getHeader("DESCRIBE", "rtsp://h/x");
        lines.push_back(line);
        EXPECT_EQ(field(line, "realm"), "r") << c.name;
        EXPECT_EQ(field(line, "qop"), c.qop) << c.name;
        EXPECT_EQ(line.find("cnonce=") != std::string::npos, !c.qop.empty()) << c.name;
        EXPECT_EQ(line.find(",nc=") != std::string::npos, !c.qop.empty()) << c.name;
        EXPECT_EQ(field(line, "algorithm"), c.algorithm) << c.name;
        EXPECT_EQ(line.find(",opaque=") != std::string::npos, c.hasOpaque) << c.name;
        EXPECT_EQ(field(line, "opaque"), c.opaque) << c.name;
        inputs.push_back({"user", "r", "pass word", "DESCRIBE", "rtsp://h/x", "abc", c.qop.empty() ? "" : "00000001",
                          c.qop.empty() ? "" : "cafebabe12345678", c.qop});
    }
    auto expected = pythonResponses(inputs);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(field(lines[i], "response"), expected[i]) << cases[i].name;
}

TEST(HttpAuthorizationTest, NewChallengeReplacesTheOldParameters) {
    auto auth = makeAuthorization("u", "p");
    auth.parseChallenge("Digest realm=\"a\", nonce=\"1\", opaque=\"o\", qop=\"auth\", algorithm=MD5");
    auth.parseChallenge("Digest realm=\"b\", nonce=\"2\"");
    EXPECT_EQ(auth.parameters.size(), 2u);
    std::string line = auth.getHeader("GET", "/");
    EXPECT_EQ(field(line, "realm"), "b");
    EXPECT_EQ(line.find("opaque"), std::string::npos);
    EXPECT_EQ(line.find("qop"), std::string::npos);
    EXPECT_EQ(line.find("algorithm"), std::string::npos);

    // A quoted value keeps its commas; an escaped quote is echoed escaped and
    // hashed unescaped.
    auth.parseChallenge("Digest realm=\"a, \\\"b\\\"\", nonce=\"3\"");
    EXPECT_EQ(auth.parameters["realm"], "a, \"b\"");
    line = auth.getHeader("GET", "/");
    EXPECT_NE(line.find("realm=\"a, \\\"b\\\"\""), std::string::npos) << line;
    auto expected = pythonResponses({{"u", "a, \\\"b\\\"", "p", "GET", "/", "3", "", "", ""}});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(field(line, "response"), expected[0]);
}

TEST(HttpAuthorizationTest, RandomCnonceDiffersPerLine) {
    auto auth = makeAuthorization("u", "p");
    auth.parseChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    std::string first = field(auth.getHeader("DESCRIBE", "rtsp://h/x"), "cnonce");
    std::string second = field(auth.getHeader("DESCRIBE", "rtsp://h/x"), "cnonce");
    EXPECT_EQ(first.size(), 16u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, second);
}

TEST(HttpAuthorizationTest, UnsupportedDigestAlgorithmSendsNothing) {
    auto auth = makeAuthorization("u", "p");
    auth.parseChallenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256");
    EXPECT_EQ(auth.getHeader("GET", "/"), "");
}

// RFC 7617 section 2: Aladdin / open sesame.
TEST(HttpAuthorizationTest, BasicReproducesTheRfc7617Example) {
    auto auth = makeAuthorization("Aladdin", "open sesame");
    auth.parseChallenge("Basic realm=\"WallyWorld\"");
    EXPECT_EQ(auth.scheme, HttpAuthorization::SchemeBasic);
    EXPECT_EQ(auth.parameters["realm"], "WallyWorld");
    EXPECT_EQ(auth.basicToken(), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(auth.getHeader("GET", "/"), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");

    // From a URL, without any challenge.
    Url url("rtsp://Aladdin:open%20sesame@cam/x");
    EXPECT_EQ(url.authorization.getHeader("DESCRIBE", "rtsp://cam/x"),
              "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");

    // A Digest challenge after Basic switches to Digest, and back.
    auth.parseChallenge("Digest realm=\"r\", nonce=\"n\"");
    EXPECT_EQ(auth.getHeader("GET", "/").rfind("Authorization: Digest ", 0), 0u);
    auth.parseChallenge("basic realm=x");
    EXPECT_EQ(auth.getHeader("GET", "/"), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
}

TEST(HttpAuthorizationTest, OtherSchemesChangeNothing) {
    for (const std::string challenge :
         {"Bearer realm=\"x\"", "NTLM", "Negotiate abc=", "Digestive realm=x", "", "   "}) {
        auto auth = makeAuthorization("u", "p");
        auth.parseChallenge("Digest realm=\"r\", nonce=\"n\"");
        auth.parseChallenge(challenge);
        EXPECT_EQ(auth.scheme, HttpAuthorization::SchemeDigest) << challenge;
        EXPECT_EQ(auth.parameters["nonce"], "n") << challenge;
    }
}

// Missing credentials, or credentials that would break the header line, are
// never sent, whatever the scheme.
TEST(HttpAuthorizationTest, RefusedCredentials) {
    struct Case {
        std::string user, password;
    };
    const std::vector<Case> cases = {
        {"", "p"},    {"u", ""},     {"", ""},     {"u\r\nX-Injected: 1", "p"},  {"u", "p\r\n"},
        {"u\"", "p"}, {"u", "p\"q"}, {"u\n", "p"}, {"u", std::string("p\0", 2)},
    };
    for (const std::string challenge : {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\", qop=auth"}) {
        for (const auto& c : cases) {
            auto auth = makeAuthorization(c.user, c.password);
            auth.parseChallenge(challenge);
            EXPECT_EQ(auth.getHeader("DESCRIBE", "rtsp://h/x"), "") << challenge << " user " << c.user;
        }
    }
    // A request target that would split the line is refused as well.
    auto auth = makeAuthorization("u", "p");
    auth.parseChallenge("Digest realm=\"r\", nonce=\"n\"");
    EXPECT_EQ(auth.getHeader("GET", "/x\r\nEvil: 1"), "");
    EXPECT_NE(auth.getHeader("GET", "/x"), "");
}

TEST(HttpAuthorizationTest, NewRecordSendsNothing) {
    HttpAuthorization auth;
    EXPECT_EQ(auth.scheme, HttpAuthorization::SchemeNone);
    EXPECT_EQ(auth.getHeader("GET", "/"), "");
    auth.user = "u";
    auth.password = "p";
    EXPECT_EQ(auth.getHeader("GET", "/"), "");
}

} // namespace
