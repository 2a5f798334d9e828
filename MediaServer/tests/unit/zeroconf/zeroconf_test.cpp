/*
 * Checks the mDNS lookup from the bottom up: encoding names and queries, parsing response
 * datagrams, then a whole lookup over loopback UDP. The datagrams are mostly written out byte by
 * byte, so expected values follow from offsets in the DNS layout, where a 12-byte header comes
 * first and the first name starts at offset 12. The parser tests go through one helper that hands
 * back both the answers and the verdict. The last test runs query, filtering and time-out together
 * against a scripted responder, and its steps share one resolver and one result vector, so their
 * order matters.
 */
#include "zeroconf/zeroconf.h"

#include "testSupport/mdnsResponder.h"
#include "zeroconf/membuf.h"
#include "testSupport/byteString.h"

#include <gtest/gtest.h>

#include <istream>
#include <string>
#include <vector>

namespace {

// Flags 0x8400 mark an authoritative response, and the counts announce no question and one answer,
// so whatever a test appends is read as a record from offset 12.
const std::string header8400 = byteString({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0});

// The answers come back even when the parse fails, so a caller can check that a rejected datagram
// left none behind. Pass `ok` to see the verdict too.
std::vector<Zeroconf::Answer> parseAnswers(const std::string& datagram, bool* ok = nullptr) {
    std::vector<Zeroconf::Answer> answers;
    bool parsed = Zeroconf::parseAnswer(datagram.data(), datagram.size(), answers);
    if (ok)
        *ok = parsed;
    return answers;
}

TEST(ZeroconfTest, EncodesNamesAsLabels) {
    struct Case {
        std::string name;
        bool ok;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"cam.local", true, byteString({3, 'c', 'a', 'm', 5, 'l', 'o', 'c', 'a', 'l', 0})},
        {"cam.local.", true, byteString({3, 'c', 'a', 'm', 5, 'l', 'o', 'c', 'a', 'l', 0})},
        {"cam..local", true, byteString({3, 'c', 'a', 'm', 5, 'l', 'o', 'c', 'a', 'l', 0})},
        {".x", true, byteString({1, 'x', 0})},
        {std::string(63, 'a') + ".local", true, std::string(1, char(63)) + std::string(63, 'a') + byteString({5}) + "local" + byteString({0})},
        // Lengths above 63 would read as compression pointers.
        {std::string(64, 'a') + ".local", false, ""},
        {"", false, ""},
        {"...", false, ""},
    };
    for (const auto& c : cases) {
        // The prefix shows that encoding appends to the string and that a refused name leaves it
        // untouched: for those cases `encoded` is empty, so exactly "prefix" must remain.
        std::string out = "prefix";
        EXPECT_EQ(Zeroconf::encodeName(c.name, out), c.ok) << c.name;
        EXPECT_EQ(out, "prefix" + c.encoded) << c.name;
    }
    // Each label of 60 is legal by itself, but five of them take 5 * 61 = 305 bytes with their
    // length bytes, above the 255 that DNS allows for a whole name.
    std::string tooLong;
    for (int i = 0; i < 5; ++i)
        tooLong += std::string(60, 'b') + ".";
    std::string out;
    EXPECT_FALSE(Zeroconf::encodeName(tooLong, out));
}

TEST(ZeroconfTest, QueryIsOneAQuestion) {
    EXPECT_EQ(Zeroconf::buildQuery("cam.local"),
              byteString({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'a', 'm', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1}));
    // A name that cannot be encoded gives an empty query rather than a header without a question.
    EXPECT_EQ(Zeroconf::buildQuery(""), "");
}

TEST(ZeroconfTest, ParsesAuthoritativeResponses) {
    bool ok = false;
    auto answers = parseAnswers(MdnsResponder::aRecordResponse("cam.local", "192.168.0.42"), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, 1);
    EXPECT_EQ(answers[0].name, "cam.local");
    EXPECT_EQ(answers[0].address, "192.168.0.42");

    // Without the authoritative bit it is no answer.
    std::string plain = MdnsResponder::aRecordResponse("cam.local", "192.168.0.42");
    // Byte 2 is the high half of the flags: 0x84 is the response bit 0x80 plus the authoritative
    // bit 0x04, so 0x80 keeps it a response and drops only the authority.
    plain[2] = char(0x80);
    EXPECT_TRUE(parseAnswers(plain, &ok).empty());
    EXPECT_FALSE(ok);

    // AAAA, and a record of another type without an address.
    std::string two = byteString({0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0}) + byteString({3, 'c', 'a', 'm', 0}) +
                      byteString({0, 28, 0, 1, 0, 0, 0, 10, 0, 16}) +
                      byteString({0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + byteString({3, 'c', 'a', 'm', 0}) +
                      byteString({0, 16, 0, 1, 0, 0, 0, 10, 0, 3, 2, 'h', 'i'});
    // The second record can only be found by stepping over the 16 data bytes of the first, so this
    // also checks the advance by data length.
    answers = parseAnswers(two, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].type, 28);
    EXPECT_EQ(answers[0].address, "2001:db8::1");
    EXPECT_EQ(answers[1].type, 16);
    EXPECT_EQ(answers[1].address, "");

    // An A record of the wrong size counts but has no address.
    std::string odd = header8400 + byteString({1, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3});
    answers = parseAnswers(odd, &ok);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].address, "");
}

TEST(ZeroconfTest, FollowsCompressionPointers) {
    // The question names "local"; the answer's name is "cam" and a pointer to it.
    std::string withQuestion = byteString({0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0}) +
                               byteString({5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1}) + byteString({3, 'c', 'a', 'm', 0xc0, 12}) +
                               byteString({0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 10, 0, 0, 7});
    // The pointer 0xc0 12 leads to offset 12, the question's name right behind the header. The
    // parser must also resume after the pointer's two bytes, not after the name it led to, or type
    // and address would be misread.
    bool ok = false;
    auto answers = parseAnswers(withQuestion, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].name, "cam.local");
    EXPECT_EQ(answers[0].address, "10.0.0.7");
}

// Hostile datagrams end the parse quietly instead of looping or reading past
// the end.
TEST(ZeroconfTest, MalformedResponsesGiveNoAnswer) {
    const std::vector<std::string> cases = {
        "",
        byteString({0, 0, 0x84}),
        header8400,
        header8400 + byteString({0xc0, 12}),                                     // points at itself
        header8400 + byteString({0xc0, 14, 0xc0, 12}),                           // two pointers in a cycle
        header8400 + byteString({0xc0, 0xff}),                                   // beyond the end
        header8400 + byteString({10, 'a', 'b'}),                                 // label longer than the data
        header8400 + byteString({1, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1}),   // short address
        header8400 + byteString({1, 'x', 0, 0, 5, 0, 1, 0, 0, 0, 1, 0xff, 0xff}), // data length past the end
    };
    for (const auto& datagram : cases) {
        // Starts as true so that the check below proves the parser reported the failure itself.
        bool ok = true;
        EXPECT_TRUE(parseAnswers(datagram, &ok).empty()) << datagram.size();
        EXPECT_FALSE(ok);
    }
    // Chains of pointers, each to the one before it, behind the record: a
    // short chain resolves, a long one is cut off.
    for (int links : {10, 40}) {
        // The record takes offsets 12 to 27, the name "a" 28 to 30, and link i sits at 31 + 2 * i.
        // With 10 links the record's name points to 49, with 40 to 109; both fit the pointer's low
        // byte, so 0xc0 can stay fixed.
        int last = 31 + 2 * (links - 1);
        std::string datagram = header8400 + byteString({0xc0, last}) + byteString({0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}) +
                               byteString({1, 'a', 0});
        for (int i = 0; i < links; ++i)
            datagram += byteString({0xc0, i == 0 ? 28 : 31 + 2 * (i - 1)});
        auto answers = parseAnswers(datagram);
        if (links == 10) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].name, "a");
        } else {
            EXPECT_TRUE(answers.empty());
        }
    }
}

TEST(ZeroconfTest, MembufSeeksOnlyInsideItsRange) {
    char data[] = "abcdef";
    // The length 6 leaves out the terminating null, so the valid positions are 0 to 6, with 6
    // being the end.
    Membuf buffer(data, 6);
    std::istream stream(&buffer);
    char c = 0;
    stream.seekg(4);
    stream.get(c);
    EXPECT_EQ(c, 'e');
    // Reading 'e' moved the position to 5, so three back is 2, the 'c'.
    stream.seekg(-3, std::ios_base::cur);
    stream.get(c);
    EXPECT_EQ(c, 'c');
    stream.seekg(-1, std::ios_base::end);
    stream.get(c);
    EXPECT_EQ(c, 'f');
    EXPECT_EQ(stream.tellg(), std::streampos(6));
    stream.seekg(7);
    EXPECT_TRUE(stream.fail());
    // A failed seek leaves the fail bit set, which would make the next seek fail whatever its
    // target; cleared, the check below tests position -1 itself.
    stream.clear();
    stream.seekg(-7, std::ios_base::end);
    EXPECT_TRUE(stream.fail());
}

TEST(ZeroconfTest, ResolvesAgainstAResponderOnLoopback) {
    const std::string name = "kestrova-cam.local";
    std::string question = byteString({0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0}) +
                           byteString({12, 'K', 'E', 'S', 'T', 'R', 'O', 'V', 'A', '-', 'C', 'A', 'M', 5, 'L', 'O', 'C', 'A',
                                  'L', 0, 0, 1, 0, 1}) +
                           byteString({0xc0, 12, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 168, 1, 20});
    std::string notAuthoritative = MdnsResponder::aRecordResponse(name, "10.9.9.9");
    notAuthoritative[2] = char(0x80);
    MdnsResponder responder;
    ASSERT_TRUE(responder.startUnicast(name, {MdnsResponder::aRecordResponse("other.local", "10.1.1.1"),
                                              notAuthoritative, question,
                                              MdnsResponder::aRecordResponse(name + ".", "10.0.0.7")}));
    Zeroconf::Endpoint endpoint;
    endpoint.groupAddress = "127.0.0.1";
    endpoint.port = uint16_t(responder.port());
    endpoint.bindAddress = "127.0.0.1";
    endpoint.bindPort = 0;
    endpoint.joinGroup = false;
    Zeroconf resolver(endpoint);

    // The stale entry shows that a lookup replaces the vector's contents instead of adding to
    // them.
    std::vector<Zeroconf::Answer> results = {Zeroconf::Answer{}};
    // With a count of 1 the lookup ends at the first match, well before the 20 seconds. The reply
    // for the other name and the one without authority do not use up the count, and the upper-case
    // reply matches because DNS names compare without regard to case.
    resolver.resolve(name, std::chrono::seconds(20), results, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].address, "192.168.1.20");
    EXPECT_EQ(results[0].name, "KESTROVA-CAM.LOCAL");

    // Without a count it collects everything until the time-out.
    resolver.resolve(name, std::chrono::milliseconds(800), results, 0);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].address, "192.168.1.20");
    EXPECT_EQ(results[1].address, "10.0.0.7");

    // Nobody answers this one.
    resolver.resolve("nobody.local", std::chrono::milliseconds(50), results, 0);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(responder.queriesSeen(), 2);

    // A label of 70 exceeds the limit of 63, so no query can be built and the lookup ends without
    // results.
    resolver.resolve(std::string(70, 'x') + ".local", std::chrono::milliseconds(50), results, 0);
    EXPECT_TRUE(results.empty());
}

} // namespace
