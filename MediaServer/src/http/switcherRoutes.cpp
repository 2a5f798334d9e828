/*
 * Handles the control API requests that create, remove and steer stream switchers, and turns JSON
 * playlists into SwitcherPlaylist objects. Handlers validate the body, find the switcher by name
 * in ServerContext, call one operation on it and reply. The helpers that take the request send
 * their own error reply and return null or false, after which the caller must only return. The
 * parsing functions take no request: they return an error text, empty on success, which the caller
 * sends as a 400. Playlist items and the automation route share the same item parser.
 */
#include "http/switcherRoutes.h"

#include "http/apiJson.h"
#include "http/httpApi.h"
#include "http/routeHelpers.h"
#include "switcher/connectionSwitcher.h"
#include "switcher/switcherNotifications.h"
#include "switcher/switcherPlaylist.h"
#include "utils/stringUtils.h"
#include "serverContext.h"

#include <memory>

namespace {

// Used both for a body that cannot be parsed and for missing keys, so the audio routes answer
// either case with the same text.
constexpr const char* audioBodyText = "Invalid type, missing attribute or JSON parse error";

// The switcher of that name, or empty after replying 404.
std::shared_ptr<ConnectionSwitcher> findSwitcher(evhttp_request* request, const std::string& name) {
    auto& switchers = ServerContext::instance().switchers;
    auto it = switchers.find(name);
    // A registered name whose pointer is null counts as not found, so callers can use a non-null
    // result without further checks.
    if (it == switchers.end() || !it->second) {
        reply(request, 404, "Stream switcher not found");
        return nullptr;
    }
    return it->second;
}

// A source object: "stream_name", "recording_file_path" or
// "automation_name", the first present as a non-empty string.
std::string readSource(const rapidjson::Value& object, SwitcherStream& stream, bool& automation) {
    std::string value;
    // Reset on entry, so the flag describes this source object alone and not one read earlier into
    // the same variable.
    automation = false;
    // The order sets the precedence: an object with both "stream_name" and "automation_name"
    // becomes a STREAM. If no key matches, the stream is left as it was and the result is still
    // "", so a caller that needs a source must test for an empty stream.
    if (getJsonNonEmptyString(object, "stream_name", value)) {
        stream = SwitcherStream(value, STREAM);
    } else if (getJsonNonEmptyString(object, "recording_file_path", value)) {
        std::string error = checkRecordingPath(value);
        if (!error.empty())
            return error;
        // The path is checked in expanded form, but the template itself is what the switcher
        // receives.
        stream = SwitcherStream(value, RECORDING);
    } else if (getJsonNonEmptyString(object, "automation_name", value)) {
        stream = SwitcherStream(value, AUTOMATION);
        automation = true;
    }
    return "";
}

// A master or secondary audio request: {"type": "STREAM"|"RECORDING"|...}.
// False after replying.
bool readAudioRequest(evhttp_request* request, rapidjson::Document& document,
                      std::shared_ptr<ConnectionSwitcher>& switcher, std::shared_ptr<SwitcherStream>& stream) {
    if (!HttpApi::readJsonBody(request, document, audioBodyText))
        return false;
    std::string switcherName;
    std::string type;
    if (!getJsonNonEmptyString(document, "switcher_name", switcherName) ||
        !getJsonNonEmptyString(document, "type", type)) {
        reply(request, 400, audioBodyText);
        return false;
    }
    // The switcher is looked up before the source keys are read, so an unknown switcher yields 404
    // even when "stream_name" is missing too.
    switcher = findSwitcher(request, switcherName);
    if (!switcher)
        return false;
    std::string value;
    // Types are matched exactly, including case. A type other than STREAM and RECORDING is no
    // error: the function returns true with the stream still null, and the caller hands that null
    // to the switcher.
    if (type == "STREAM") {
        if (!getJsonNonEmptyString(document, "stream_name", value)) {
            reply(request, 400, "Mandatory attribute stream_name not specified");
            return false;
        }
        stream = std::make_shared<SwitcherStream>(value, STREAM);
    } else if (type == "RECORDING") {
        if (!getJsonNonEmptyString(document, "recording_file_path", value)) {
            reply(request, 400, "Mandatory attribute recording_file_path not specified");
            return false;
        }
        // Refused here, as in playlists, rather than only when it is played.
        const std::string error = checkRecordingPath(value);
        if (!error.empty()) {
            reply(request, 400, error);
            return false;
        }
        stream = std::make_shared<SwitcherStream>(value, RECORDING);
    }
    return true;
}

// Reads {"switcher_name"} and finds the switcher; empty after replying.
std::shared_ptr<ConnectionSwitcher> switcherOfBody(evhttp_request* request) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return nullptr;
    std::string switcherName;
    if (!getJsonNonEmptyString(document, "switcher_name", switcherName)) {
        replyInvalidBody(request);
        return nullptr;
    }
    return findSwitcher(request, switcherName);
}

void playlistRoute(evhttp_request* request, bool playAtOnce) {
    // The raw text is fetched instead of a parsed document because parsePlaylist does its own
    // parsing.
    std::string body;
    if (!HttpApi::getRequestBody(request, body))
        return;
    auto playlist = std::make_shared<SwitcherPlaylist>();
    std::string switcherName;
    // Parsed completely before the switcher is looked up, so a bad playlist gets a 400 even if the
    // switcher does not exist, and a switcher is not touched by a playlist that failed.
    const std::string error = parsePlaylist(body, switcherName, *playlist);
    if (!error.empty()) {
        reply(request, 400, error);
        return;
    }
    auto switcher = findSwitcher(request, switcherName);
    if (!switcher)
        return;
    // The one difference between the two playlist routes: switch to the playlist now, or append it
    // to the queue.
    if (playAtOnce)
        switcher->playlistSwitch(playlist);
    else
        switcher->playlistQueuePush(playlist);
    reply(request, 200, "OK");
}

} // namespace

std::string parsePlaylistItem(SwitcherPlaylistItem& item, const rapidjson::Value& value) {
    if (!value.IsObject())
        return "Invalid stream object found";
    getJsonInt64(value, "timeout", item.timeout);
    // Read into a local first, so that the item's own default survives when "repeat" is missing or
    // not an integer.
    int32_t repeat = 0;
    if (getJsonInt(value, "repeat", repeat))
        item.repeat = repeat;
    bool automation = false;
    // A "video" that is missing or not an object is ignored rather than refused; the item may
    // consist of audio alone.
    if (const rapidjson::Value* video = getJsonObject(value, "video"); video && video->IsObject()) {
        std::string error = readSource(*video, item.video, automation);
        if (!error.empty())
            return error;
        // An automation placeholder plays until automation moves on.
        if (automation) {
            // Done after the body's values were read, so it overrides them: {"timeout": 5000,
            // "video": {"automation_name": "a"}} ends with a timeout of 0.
            item.timeout = 0;
            item.repeat = 0;
        }
    }
    // The flag is passed only because readSource requires it. An automation name under "audio"
    // does not clear the timeout or the repeat count.
    if (const rapidjson::Value* audio = getJsonObject(value, "audio"); audio && audio->IsObject()) {
        std::string error = readSource(*audio, item.audio, automation);
        if (!error.empty())
            return error;
    }
    return "";
}

std::string parsePlaylist(const std::string& body, std::string& switcherName, SwitcherPlaylist& playlist) {
    rapidjson::Document document;
    std::string playlistName;
    std::string playType;
    // The order of the tests matters: the first getJsonArray call guards the dereference in the
    // second. "play_type" must be a string but may be empty, whereas the two names may not.
    if (!parseApiJsonObject(body, document) || !getJsonNonEmptyString(document, "playlist_name", playlistName) ||
        !getJsonNonEmptyString(document, "switcher_name", switcherName) ||
        !getJsonString(document, "play_type", playType) || !getJsonArray(document, "stream_list") ||
        !getJsonArray(document, "stream_list")->IsArray())
        return HttpApi::invalidBodyText;
    playlist.name = playlistName;
    playlist.playType = playTypeFromString(playType);
    // One bad element rejects the whole list. The playlist may already hold earlier items by then,
    // so its contents count only when the result is "".
    for (const auto& element : getJsonArray(document, "stream_list")->GetArray()) {
        SwitcherPlaylistItem item;
        std::string error = parsePlaylistItem(item, element);
        if (!error.empty())
            return error;
        // An item without any source is skipped silently. A list of just {"timeout": 5} therefore
        // parses without an item error but ends as "Empty playlist" below.
        if (item.video.empty() && item.audio.empty())
            continue;
        playlist.items.push_back(item);
    }
    if (playlist.items.empty())
        return "Empty playlist";
    return "";
}

void switcherAdd(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return;
    std::string switcherName;
    const rapidjson::Value* defaultAudio = getJsonObject(document, "default_audio_stream");
    // The default audio is mandatory, since the switcher is constructed with it.
    if (!getJsonNonEmptyString(document, "switcher_name", switcherName) || !defaultAudio || !defaultAudio->IsObject()) {
        replyInvalidBody(request);
        return;
    }
    auto& switchers = ServerContext::instance().switchers;
    // Checked before the audio is parsed, so a duplicate name gets a 409 whatever the audio looks
    // like, and the existing switcher is not replaced.
    if (switchers.count(switcherName)) {
        reply(request, 409, "Stream switcher already exists");
        return;
    }
    SwitcherStream audio;
    std::string value;
    // The same precedence as in readSource, but an automation cannot be the default audio, and
    // here an object without a usable key is an error.
    if (getJsonNonEmptyString(*defaultAudio, "stream_name", value)) {
        audio = SwitcherStream(value, STREAM);
    } else if (getJsonNonEmptyString(*defaultAudio, "recording_file_path", value)) {
        std::string error = checkRecordingPath(value);
        // The rewording drops 7 characters, the length of "Invalid", so it relies on
        // checkRecordingPath starting its errors with that word.
        if (!error.empty()) {
            // "Invalid path: ..." becomes "Default audio: invalid path: ...".
            reply(request, 400, "Default audio: invalid" + error.substr(7));
            return;
        }
        audio = SwitcherStream(value, RECORDING);
    } else {
        reply(request, 400, "Default audio: invalid configuration");
        return;
    }
    // Registered only after each check has passed, so a refused request leaves no entry behind.
    switchers[switcherName] = std::make_shared<ConnectionSwitcher>(switcherName, audio);
    reply(request, 200, "OK");
}

void switcherRemove(evhttp_request* request, HttpApi&) {
    auto switcher = switcherOfBody(request);
    if (!switcher)
        return;
    // The local shared pointer keeps the switcher alive through the event, even if handling it
    // drops the registry entry.
    switcher->sendEvent(HttpApi::eventSource(), Stopped, "", nullptr);
    reply(request, 200, "OK");
}

void switcherList(evhttp_request* request, HttpApi&) {
    // A copy, so the loop does not depend on the registry staying unchanged.
    const auto switchers = ServerContext::instance().switchers;
    std::string json = "[";
    for (const auto& entry : switchers) {
        // The text starts as "[", so a length above 1 means that an entry has been written and a
        // comma is due.
        if (json.size() > 1)
            json += ",";
        json += "{\"switcher_name\":\"" + jsonEscape(entry.first, JsonSlash::Kept) + "\"}";
    }
    HttpApi::sendResponse(request, ApiResponse(200, json + "]", true));
}

void switcherSetMasterAudio(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    std::shared_ptr<ConnectionSwitcher> switcher;
    std::shared_ptr<SwitcherStream> stream;
    if (!readAudioRequest(request, document, switcher, stream))
        return;
    // May be null, when the type was neither STREAM nor RECORDING.
    switcher->setMasterAudio(stream);
    reply(request, 200, "OK");
}

void switcherSetSecondaryAudio(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    std::shared_ptr<ConnectionSwitcher> switcher;
    std::shared_ptr<SwitcherStream> stream;
    if (!readAudioRequest(request, document, switcher, stream))
        return;
    // Both levels default to 1.0. They are read from the document that readAudioRequest filled, so
    // that call has to come first.
    double secondaryLevel = 1.0;
    double masterLevel = 1.0;
    getJsonNumber(document, "secondary_audio_level", secondaryLevel);
    getJsonNumber(document, "master_audio_level", masterLevel);
    switcher->setSecondaryAudio(stream, static_cast<float>(secondaryLevel), static_cast<float>(masterLevel));
    reply(request, 200, "OK");
}

void switcherPlaylistSwitch(evhttp_request* request, HttpApi&) {
    playlistRoute(request, true);
}

void switcherPlaylistQueuePush(evhttp_request* request, HttpApi&) {
    playlistRoute(request, false);
}

void switcherPlaylistQueueClear(evhttp_request* request, HttpApi&) {
    auto switcher = switcherOfBody(request);
    if (!switcher)
        return;
    switcher->playlistQueueClear();
    reply(request, 200, "OK");
}

void switcherPlaylistQueueList(evhttp_request* request, HttpApi&) {
    auto switcher = switcherOfBody(request);
    if (!switcher)
        return;
    // Held in a local of its own, so the reply is built from one state of the queue.
    const auto queue = switcher->getPlaylistQueue();
    std::string json = "[";
    for (const auto& playlist : queue) {
        if (json.size() > 1)
            json += ",";
        // A null entry is listed as an empty name, which keeps the positions in the reply equal to
        // those in the queue.
        json += "\"" + jsonEscape(playlist ? playlist->name : "", JsonSlash::Kept) + "\"";
    }
    HttpApi::sendResponse(request, ApiResponse(200, json + "]", true));
}

void switcherPlaylistQueuePlayNext(evhttp_request* request, HttpApi&) {
    auto switcher = switcherOfBody(request);
    if (!switcher)
        return;
    switcher->playlistQueuePlayNext();
    reply(request, 200, "OK");
}

void switcherAutomationSwitchStream(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return;
    std::string switcherName;
    std::string automationName;
    if (!getJsonNonEmptyString(document, "switcher_name", switcherName) ||
        !getJsonNonEmptyString(document, "automation_name", automationName)) {
        replyInvalidBody(request);
        return;
    }
    SwitcherPlaylistItem item;
    // The whole body serves as the item: "video", "audio", "timeout" and "repeat" stand at the top
    // level beside the two names. An item without a source is passed on here, unlike in a
    // playlist.
    const std::string error = parsePlaylistItem(item, document);
    if (!error.empty()) {
        reply(request, 400, error);
        return;
    }
    auto switcher = findSwitcher(request, switcherName);
    if (!switcher)
        return;
    switcher->automationSwitchStream(automationName, item);
    reply(request, 200, "OK");
}
