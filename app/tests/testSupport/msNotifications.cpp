#include "testSupport/msNotifications.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sstream>

namespace {

std::string toJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace

bool MsNotifications::start() {
    if (!peer.start({"/usr/bin/python3", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/wsTestServer.py",
                     "--subprotocol", "notifications"}) ||
        !peer.waitForOutput("\n", std::chrono::seconds(20)))
        return false;
    const std::string& out = peer.standardOutput();
    const std::size_t at = out.find("PORT ");
    if (at == std::string::npos)
        return false;
    port = std::stoi(out.substr(at + 5));
    return port > 0;
}

std::string MsNotifications::url() const {
    return "ws://127.0.0.1:" + std::to_string(port) + "/ms_notification.cgi";
}

std::vector<MsNotifications::Notification> MsNotifications::ofType(const std::string& type) {
    peer.waitForOutput("\x01", std::chrono::milliseconds(1)); // reads what has arrived
    std::vector<Notification> found;
    std::istringstream lines(peer.standardOutput());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("TEXT ", 0) != 0)
            continue;
        // Each text frame is printed as a JSON string.
        rapidjson::Document quoted;
        quoted.Parse(line.c_str() + 5, line.size() - 5);
        if (quoted.HasParseError() || !quoted.IsString())
            continue;
        rapidjson::Document envelope;
        envelope.Parse(quoted.GetString(), quoted.GetStringLength());
        if (envelope.HasParseError() || !envelope.IsObject() || !envelope.HasMember("type") ||
            !envelope["type"].IsString() || !envelope.HasMember("data") || envelope["type"].GetString() != type)
            continue;
        found.push_back({type, toJson(envelope["data"])});
    }
    return found;
}

std::vector<MsNotifications::Notification> MsNotifications::ofStream(const std::string& type,
                                                                     const std::string& streamName) {
    std::vector<Notification> found;
    for (Notification& notification : ofType(type))
        if (jsonMemberOf(notification.data, "stream_name") == "\"" + streamName + "\"")
            found.push_back(std::move(notification));
    return found;
}

std::string jsonMemberOf(const std::string& objectText, const std::string& key) {
    rapidjson::Document document;
    document.Parse(objectText.c_str(), objectText.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key.c_str()))
        return "";
    return toJson(document[key.c_str()]);
}
