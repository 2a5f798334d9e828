// Readers of the media server's list replies used by the reconciliation.
#include "output/output.h"

#include "output/configurationJson.h"
#include "output/playlist.h"
#include "runtime/utilsString.h"

#include <stdexcept>

using namespace ConfigurationJson;

namespace {

// The "message" array of a list reply; throws when there is none (caught by
// the readers below, which fail with the text).
const rapidjson::Value& listOf(const std::string& body, rapidjson::Document& document) {
    // Stays null when the text does not parse or its root is no object, so the one check below
    // covers these cases as well as a missing "message".
    const rapidjson::Value* list = nullptr;
    if (parse(body, document) && document.IsObject())
        list = member(document, "message");
    if (!list || !list->IsArray())
        throw std::runtime_error(
            "Invalid media server response: Missing attribute, invalid type or JSON parse error:\n" + body);
    // The reference points into `document`, so the caller owns that document and must keep it
    // alive while it walks the array.
    return *list;
}

// Turns a throwing `read` into a Result of whatever type `read` returns. Only std::runtime_error
// and its subclasses become a failure; other exceptions pass through.
template <typename Read>
auto readList(Read read) -> Result<decltype(read())> {
    try {
        return read();
    } catch (const std::runtime_error& error) {
        return fail(error.what());
    }
}

Result<std::vector<std::string>> namesOf(const std::string& body, const char* key) {
    return readList([&] {
        rapidjson::Document document;
        std::vector<std::string> names;
        for (const rapidjson::Value& element : listOf(body, document).GetArray()) {
            std::string name;
            // An element without a string under `key` is skipped and the rest still count; only a
            // bad list as a whole fails the read.
            if (getString(element, key, name))
                names.push_back(std::move(name));
        }
        return names;
    });
}

} // namespace

Result<std::vector<std::string>> Output::parseStreamList(const std::string& body) {
    return namesOf(body, "stream_name");
}

Result<std::vector<std::string>> Output::parseSwitcherList(const std::string& body) {
    return namesOf(body, "switcher_name");
}

Result<std::vector<std::pair<std::string, bool>>> Output::parseAliasList(const std::string& body) {
    return readList([&] {
        rapidjson::Document document;
        std::vector<std::pair<std::string, bool>> aliases;
        for (const rapidjson::Value& element : listOf(body, document).GetArray()) {
            std::string name;
            bool persistent = false;
            // Both fields are required: an alias whose "persistent" cannot be read is left out,
            // not reported as false.
            if (getString(element, "alias_name", name) && getBool(element, "persistent", persistent))
                aliases.emplace_back(std::move(name), persistent);
        }
        return aliases;
    });
}

// Unlike the readers above, this one does not go through listOf: an unusable reply gives nullopt,
// without a text to log.
std::optional<std::string> Output::playlistQueueListData(const std::string& body) {
    rapidjson::Document document;
    if (!parse(body, document) || !document.IsObject())
        return std::nullopt;
    const rapidjson::Value* queue = member(document, "message");
    if (!queue || !queue->IsArray())
        return std::nullopt;
    std::string data = R"({"playlist_queue_list":[)";
    bool first = true;
    for (const rapidjson::Value& element : queue->GetArray()) {
        if (!element.IsString())
            continue;
        // The comma depends on what was written, not on the position, because non-strings are
        // skipped: string, number, string gives two ids and one comma. An empty queue gives
        // {"playlist_queue_list":[]}.
        data += first ? "\"" : ",\"";
        data += Utils::jsonEscape(Playlist::idFromName(stringOf(element))) + "\"";
        first = false;
    }
    return data + "]}";
}
