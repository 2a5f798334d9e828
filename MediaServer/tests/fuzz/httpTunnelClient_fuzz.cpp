#include "http/httpClient.h"
#include "utils/httpAuthorization.h"

#include <cstdlib>
#include <string>

// The tunnel client's reading of the GET reply head, fed in two pieces as it
// arrives from the network, and the challenge it hands to the authorization.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    HttpClient::ReplyHead first = HttpClient::parseReplyHead(input.substr(0, cut));
    HttpClient::ReplyHead reply = HttpClient::parseReplyHead(input);
    if (first.state == HttpClient::ReplyHead::Complete &&
        (reply.state != HttpClient::ReplyHead::Complete || reply.length != first.length))
        abort();
    if (reply.state == HttpClient::ReplyHead::Complete) {
        if (reply.length > input.size() || reply.length > HttpClient::maxReplyHeadSize ||
            reply.head != input.substr(0, reply.length))
            abort();
        HttpAuthorization authorization;
        authorization.user = "user";
        authorization.password = "password";
        authorization.parseChallenge(reply.challenge);
        authorization.getHeader("GET", "/path");
    }
    return 0;
}
