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

// One "TEXT <frame as a JSON string>" line of the peer.
bool parseLine(const std::string& line, MsNotifications::Notification& notification) {
    if (line.rfind("TEXT ", 0) != 0)
        return false;
    rapidjson::Document quoted;
    quoted.Parse(line.c_str() + 5, line.size() - 5);
    if (quoted.HasParseError() || !quoted.IsString())
        return false;
    rapidjson::Document envelope;
    envelope.Parse(quoted.GetString(), quoted.GetStringLength());
    if (envelope.HasParseError() || !envelope.IsObject() || !envelope.HasMember("type") ||
        !envelope["type"].IsString() || !envelope.HasMember("data") || !envelope["data"].IsObject())
        return false;
    notification.type = envelope["type"].GetString();
    notification.data = toJson(envelope["data"]);
    return true;
}

} // namespace

bool MsNotifications::start() {
    if (!peer.start({"/usr/bin/python3", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/wsTestServer.py", "--subprotocol",
                     "notifications"}) ||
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

std::vector<MsNotifications::Notification> MsNotifications::all() {
    peer.waitForOutput("\x01", std::chrono::milliseconds(1)); // reads what has arrived
    std::vector<Notification> found;
    std::istringstream lines(peer.standardOutput());
    Notification notification;
    for (std::string line; std::getline(lines, line);)
        if (parseLine(line, notification))
            found.push_back(notification);
    return found;
}

std::vector<MsNotifications::Notification> MsNotifications::ofType(const std::string& type) {
    std::vector<Notification> found;
    for (Notification& notification : all())
        if (notification.type == type)
            found.push_back(std::move(notification));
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

int MsNotifications::waitFor(const std::function<bool(const Notification&)>& match, std::size_t from,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto notifications = all();
        for (std::size_t i = from; i < notifications.size(); ++i)
            if (match(notifications[i]))
                return static_cast<int>(i);
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        peer.waitForOutput("\x01", std::chrono::milliseconds(50));
    }
}

std::string jsonMemberOf(const std::string& objectText, const std::string& key) {
    rapidjson::Document document;
    document.Parse(objectText.c_str(), objectText.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key.c_str()))
        return "";
    return toJson(document[key.c_str()]);
}
