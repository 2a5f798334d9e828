/*
 * Serves the HTTP requests that add, remove, list and stop aliases. A handler that adds one reads
 * and checks the JSON body, then passes a lambda to addAlias, which runs it on the AliasFactory
 * held by ServerContext and turns the result into a reply. readAliasBody, switcherExists and
 * aliasFactory send the error reply themselves, so after false or null from them a handler must
 * return without replying again. The checks come before the factory call, so a refused body adds
 * no alias.
 */
#include "http/aliasRoutes.h"

#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "http/apiJson.h"
#include "http/httpApi.h"
#include "http/recordingRoutes.h"
#include "http/routeHelpers.h"
#include "http/streamRoutes.h"
#include "serverContext.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <vector>

namespace {

// A negative time-out would wrap to an alias that never expires.
bool getTimeout(const rapidjson::Value& object, unsigned& timeout) {
    int32_t value = 0;
    // On failure timeout keeps its old value and no reply is sent; that is left to the caller.
    if (!getJsonInt(object, "timeout", value) || value < 0)
        return false;
    timeout = static_cast<unsigned>(value);
    return true;
}

// What the body of an alias to a named target gives: {"alias_name",
// targetKey, "timeout", ["persistent"]}.
struct AliasBody {
    std::string name;
    // A stream name, an RTSP URL or a switcher name, depending on the targetKey the handler
    // passes.
    std::string target;
    unsigned timeout = 0;
    bool persistent = false;
};

// False after replying when the body is not such a JSON object.
bool readAliasBody(evhttp_request* request, rapidjson::Document& document, const char* targetKey, AliasBody& alias) {
    if (!HttpApi::readJsonBody(request, document))
        return false;
    // All three values are required. The timeout has no default here, unlike in aliasAddRecording.
    if (!getJsonNonEmptyString(document, targetKey, alias.target) ||
        !getJsonNonEmptyString(document, "alias_name", alias.name) || !getTimeout(document, alias.timeout)) {
        replyInvalidBody(request);
        return false;
    }
    // The result is ignored because the key is optional: a body without it is accepted.
    getJsonBool(document, "persistent", alias.persistent);
    return true;
}

// A switcher alias needs its switcher now; false after replying.
bool switcherExists(evhttp_request* request, const std::string& switcherName) {
    // This tests the name at this moment only and keeps no hold on the switcher.
    if (ServerContext::instance().switchers.count(switcherName))
        return true;
    reply(request, 400, "Switcher \"" + switcherName + "\" not found");
    return false;
}

std::shared_ptr<AliasFactory> aliasFactory(evhttp_request* request) {
    // The shared pointer keeps the factory alive until the handler has finished with it.
    auto factory = ServerContext::instance().aliasFactory;
    if (!factory)
        reply(request, 500, "Aliases are not available");
    return factory;
}

// Adds the alias with `add` (false when its name is taken) and replies.
template <typename Add>
void addAlias(evhttp_request* request, const std::string& aliasName, const std::string& message, Add&& add) {
    auto factory = aliasFactory(request);
    if (!factory)
        return;
    // The lambda runs before addAlias returns, so handlers can capture their locals by reference.
    // It must not reply itself: the 200 or 409 is sent here.
    if (add(*factory))
        reply(request, 200, message);
    else
        reply(request, 409, "Alias " + aliasName + " already exists");
}

} // namespace

void aliasAddLive(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    AliasBody alias;
    if (!readAliasBody(request, document, "stream_name", alias))
        return;
    bool buffer = true;
    // The result is checked, unlike that for persistent, so a buffer value that getJsonBool
    // refuses ends the request.
    if (!getJsonBool(document, "buffer", buffer)) {
        replyInvalidBody(request);
        return;
    }
    // The stream must be live already, whereas aliasAddLiveRtsp makes up a name for a new one.
    if (!ServerContext::instance().liveConnections.count(alias.target)) {
        reply(request, 400, "Stream not found");
        return;
    }
    addAlias(request, alias.name, "OK", [&](AliasFactory& factory) {
        return factory.addLiveAlias(alias.name, alias.timeout, alias.persistent, alias.target, false, buffer);
    });
}

void aliasAddLiveRtsp(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    AliasBody alias;
    if (!readAliasBody(request, document, "rtsp_url", alias))
        return;
    const std::string userId = readUserId(document);
    const StreamProtocolOptions options = readStreamProtocolOptions(document);
    addAlias(request, alias.name, "", [&](AliasFactory& factory) {
        // If generateId gives 17 the stream is named live_17. Doing this inside the lambda uses up
        // no id when there is no factory. The success message is empty, so the client is not told
        // the name.
        const std::string streamName = "live_" + std::to_string(generateId());
        return factory.addLiveRtspAlias(alias.name, alias.timeout, alias.persistent, streamName, alias.target,
                                        options.protocol, options.proxyAddress, options.proxyPort, options.channel,
                                        userId);
    });
}

// Pacing divides by the speeds: none may fall below this.
constexpr double kMinimumSpeed = 0.1;

void aliasAddRecording(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return;
    std::string aliasName;
    // The pointer leads into document, which must therefore stay alive and unchanged until the
    // items are built.
    const rapidjson::Value* list = getJsonArray(document, "recording_list");
    if (!getJsonNonEmptyString(document, "alias_name", aliasName) || !list) {
        replyInvalidBody(request);
        return;
    }
    unsigned timeout = 30;
    // A missing timeout means 30, but one that is present and invalid is refused instead of
    // falling back to 30.
    if (document.HasMember("timeout") && !getTimeout(document, timeout)) {
        replyInvalidBody(request);
        return;
    }
    // From here to user data the results are ignored: these settings are optional, and the values
    // set beforehand are the defaults.
    bool persistent = false;
    getJsonBool(document, "persistent", persistent);
    bool realtime = false;
    getJsonBool(document, "realtime", realtime);
    double realtimeSpeed = 1.0;
    getJsonNumber(document, "realtime_speed", realtimeSpeed);
    double speed = 1.0;
    getJsonNumber(document, "speed", speed);
    int32_t spf = 0;
    getJsonInt(document, "spf", spf);
    bool sendNotification = false;
    getJsonBool(document, "send_notification", sendNotification);
    std::string userData;
    getJsonString(document, "access_notification_user_data", userData);
    // A speed of 0 or -2 becomes 0.1, while 0.5 stays as it is; too low a value is raised, not
    // refused.
    realtimeSpeed = std::max(realtimeSpeed, kMinimumSpeed);
    speed = std::max(speed, kMinimumSpeed);

    std::vector<RecordingItem> items;
    // The list is taken as a whole: one bad object ends the request before addAlias, so no alias
    // is made from the items before it.
    for (const auto& element : list->GetArray()) {
        // Elements that are not objects are passed over without an error. A list with nothing else
        // in it, or an empty one, goes to the factory with no items.
        if (!element.IsObject())
            continue;
        RecordingItem item;
        std::string path;
        if (getJsonNonEmptyString(element, "recording_file_path", path)) {
            // An empty string means the path is accepted; otherwise the text is the reply sent to
            // the client.
            const std::string error = checkRecordingPath(path);
            if (!error.empty()) {
                reply(request, 400, error);
                return;
            }
            item.type = RecordingItem::TypeFile;
            item.path = path;
        }
        std::string url;
        // If an element has both keys the URL wins and replaces type and path, though a refused
        // file path has already ended the request above.
        if (getJsonNonEmptyString(element, "rtsp_url", url)) {
            item.type = RecordingItem::TypeRtsp;
            item.path = url;
            item.options = readStreamProtocolOptions(element);
        }
        // Reached with an empty path when neither key held a non-empty string.
        if (item.path.empty()) {
            reply(request, 400, "Missing or invalid type of attribute recording_file_path or rtsp_url");
            return;
        }
        // The three times are optional, and their results are ignored, so they never cause an
        // element to be refused.
        getJsonInt64(element, "trim_start_time", item.trimStartTime);
        getJsonInt64(element, "trim_end_time", item.trimEndTime);
        getJsonInt64(element, "start_time", item.startTime);
        items.push_back(item);
    }

    addAlias(request, aliasName, "", [&](AliasFactory& factory) {
        // A negative spf is passed as 0; a plain cast would turn -5 into 4294967291.
        return factory.addRecordingAlias(aliasName, timeout, persistent, "", "", items, realtime, realtimeSpeed, speed,
                                         static_cast<unsigned>(std::max(spf, 0)), sendNotification, userData);
    });
}

// A client that pushes through this alias (ANNOUNCE/RECORD) becomes a live
// stream recorded with these levels. Level templates are checked against
// the recordings prefix here, so a push can never write outside it; an empty
// level list is left for the recorder to refuse when the push starts.
void aliasAddRecordingPush(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    AliasBody alias;
    // The stream name is not looked up among the live connections, because the stream only comes
    // into being when a client pushes.
    if (!readAliasBody(request, document, "stream_name", alias))
        return;
    std::string recordingName;
    const rapidjson::Value* levelList = getJsonArray(document, "mip_levels");
    if (!getJsonNonEmptyString(document, "recording_name", recordingName) || !levelList) {
        replyInvalidBody(request);
        return;
    }
    // The factory receives -1 as the start time when the body gives none.
    int64_t startTime = -1;
    getJsonInt64(document, "start_time", startTime);
    const std::string userId = readUserId(document);

    std::vector<MipLevel> levels;
    parseMipLevels(*levelList, levels);
    if (!levels.empty()) {
        // The levels are checked together before the alias is added, and the first error text
        // returned goes to the client.
        const std::string error = checkMipLevels(levels);
        if (!error.empty()) {
            reply(request, 400, error);
            return;
        }
    }
    addAlias(request, alias.name, "OK", [&](AliasFactory& factory) {
        return factory.addRecordingPushAlias(alias.name, alias.timeout, alias.persistent, alias.target, recordingName,
                                             startTime, levels, userId);
    });
}

void aliasAddSwitcher(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    AliasBody alias;
    if (!readAliasBody(request, document, "switcher_name", alias))
        return;
    bool buffer = false;
    // The result is checked here as in aliasAddLive, although the starting value is false instead
    // of true.
    if (!getJsonBool(document, "buffer", buffer)) {
        replyInvalidBody(request);
        return;
    }
    // This comes after the body checks, so a malformed body is reported as such even if the
    // switcher is missing too.
    if (!switcherExists(request, alias.target))
        return;
    addAlias(request, alias.name, "OK", [&](AliasFactory& factory) {
        return factory.addSwitcherAlias(alias.name, alias.timeout, alias.persistent, alias.target, buffer);
    });
}

// The switcher must exist now; the audio push connection looks it up again
// when a client uses the alias.
void aliasAddSwitcherPushAudio(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    AliasBody alias;
    // The order matters: readAliasBody fills alias.target, and when it fails the lookup is
    // skipped, so a second reply is not sent.
    if (!readAliasBody(request, document, "switcher_name", alias) || !switcherExists(request, alias.target))
        return;
    addAlias(request, alias.name, "OK", [&](AliasFactory& factory) {
        return factory.addSwitcherPushAudioAlias(alias.name, alias.timeout, alias.persistent, alias.target);
    });
}

void aliasRemove(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return;
    std::string aliasName;
    if (!getJsonNonEmptyString(document, "alias_name", aliasName)) {
        replyInvalidBody(request);
        return;
    }
    auto factory = aliasFactory(request);
    if (!factory)
        return;
    // The handler does not look at whether the alias existed: once removeAlias returns, the reply
    // is 200.
    factory->removeAlias(aliasName);
    reply(request, 200, "OK");
}

void aliasList(evhttp_request* request, HttpApi&) {
    auto factory = aliasFactory(request);
    if (!factory)
        return;
    std::string list = "[";
    for (const auto& [name, alias] : factory->getAliases()) {
        // The opening bracket makes the size 1, so a comma is added only from the second alias on.
        // Two aliases give [A,B], none gives [].
        if (list.size() > 1)
            list += ",";
        list += alias->toJson();
    }
    list += "]";
    HttpApi::sendResponse(request, ApiResponse(200, list, true));
}

void aliasStopLive(evhttp_request* request, HttpApi&) {
    rapidjson::Document document;
    if (!HttpApi::readJsonBody(request, document))
        return;
    std::string streamName;
    std::string aliasName;
    // Both names are needed: the first finds the stream, the second tells it which alias to stop.
    if (!getJsonNonEmptyString(document, "stream_name", streamName) ||
        !getJsonNonEmptyString(document, "alias_name", aliasName)) {
        replyInvalidBody(request);
        return;
    }
    // Held here: stopping a client that owns the stream closes it.
    std::shared_ptr<ConnectionLive> stream = findLiveStream(streamName);
    // The stream is looked up before the factory, so an unknown stream gets 400 even when aliases
    // are not available.
    if (!stream) {
        reply(request, 400, "Stream not found");
        return;
    }
    auto factory = aliasFactory(request);
    if (!factory)
        return;
    factory->getAlias(aliasName);
    // The stop goes through the stream, which knows its own clients; taking the alias out of the
    // factory is the work of aliasRemove.
    stream->stopAlias(aliasName);
    reply(request, 200, "OK");
}
