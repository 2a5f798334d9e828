// Readers of the media server's list replies used by the reconciliation.
#include "output/msReplies.h"

#include "output/configurationJson.h"
#include "output/playlist.h"
#include "runtime/utilsString.h"

using namespace ConfigurationJson;

namespace {

// The elements of a list reply's "message" array, each given to `take`; a
// reply without one fails with the whole body.
template <typename List, typename Take>
Result<List> readList(const std::string& body, Take take) {
    // The list pointer and every element point into this document, so it must outlive the loop,
    // and `take` has to copy what it keeps.
    rapidjson::Document document;
    const rapidjson::Value* list = nullptr;
    if (parse(body, document) && document.IsObject())
        list = member(document, "message");
    // The pointer is still null when the parse failed, the text is no object or the member is
    // absent, so all these cases share one error.
    if (!list || !list->IsArray())
        return fail("Invalid media server response: Missing attribute, invalid type or JSON parse error:\n" + body);
    // An empty array succeeds with an empty list, which callers can tell from a failed read.
    List read;
    for (const rapidjson::Value& element : list->GetArray())
        take(element, read);
    return read;
}

// An element without a text under `key` is skipped and does not fail the reply: with
// "stream_name", [{"stream_name":"a"},{"stream_name":5}] gives just "a".
Result<std::vector<std::string>> namesOf(const std::string& body, const char* key) {
    return readList<std::vector<std::string>>(body, [key](const rapidjson::Value& element,
                                                          std::vector<std::string>& names) {
        std::string name;
        if (getString(element, key, name))
            names.push_back(std::move(name));
    });
}

} // namespace

namespace MsReplies {

Result<std::vector<std::string>> streamNames(const std::string& body) {
    return namesOf(body, "stream_name");
}

Result<std::vector<std::string>> switcherNames(const std::string& body) {
    return namesOf(body, "switcher_name");
}

Result<std::vector<std::pair<std::string, bool>>> aliases(const std::string& body) {
    using Aliases = std::vector<std::pair<std::string, bool>>;
    return readList<Aliases>(body, [](const rapidjson::Value& element, Aliases& aliases) {
        std::string name;
        bool persistent = false;
        // Both members are required. An alias whose "persistent" is missing or no boolean is left
        // out, not reported as false.
        if (getString(element, "alias_name", name) && getBool(element, "persistent", persistent))
            aliases.emplace_back(std::move(name), persistent);
    });
}

// Here the elements are the names themselves, not objects, so there is no key to look up.
Result<std::vector<std::string>> playlistQueueNames(const std::string& body) {
    return readList<std::vector<std::string>>(body,
                                              [](const rapidjson::Value& element, std::vector<std::string>& names) {
                                                  if (element.IsString())
                                                      names.push_back(stringOf(element));
                                              });
}

std::optional<std::string> playlistQueueListData(const std::string& body) {
    rapidjson::Document document;
    if (!parse(body, document) || !document.IsObject())
        return std::nullopt;
    const rapidjson::Value* queue = member(document, "message");
    if (!queue || !queue->IsArray())
        return std::nullopt;
    // Built as text: ids x and y give {"playlist_queue_list":["x","y"]}, and an empty queue gives
    // an empty array.
    std::string data = R"({"playlist_queue_list":[)";
    bool first = true;
    for (const rapidjson::Value& element : queue->GetArray()) {
        if (!element.IsString())
            continue;
        // The comma depends on what was written, not on the position: when the first element is
        // skipped as no text, the second must still start without one. This piece opens the quotes
        // and the next line closes them.
        data += first ? "\"" : ",\"";
        data += Utils::jsonEscape(Playlist::idFromName(stringOf(element))) + "\"";
        first = false;
    }
    return data + "]}";
}

} // namespace MsReplies
