#include "testSupport/notificationReceiver.h"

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

NotificationReceiver::Notification parseFrame(const std::string& quotedText) {
    NotificationReceiver::Notification invalid{"INVALID", 0, quotedText, quotedText};
    // The server prints each text frame as a JSON string.
    rapidjson::Document line;
    line.Parse(quotedText.c_str(), quotedText.size());
    if (line.HasParseError() || !line.IsString())
        return invalid;
    const std::string text(line.GetString(), line.GetStringLength());
    invalid.data = text;
    invalid.rawData = text;
    rapidjson::Document envelope;
    envelope.Parse(text.c_str(), text.size());
    if (envelope.HasParseError() || !envelope.IsObject() || !envelope.HasMember("type") ||
        !envelope["type"].IsString() || !envelope.HasMember("time") || !envelope["time"].IsInt64() ||
        !envelope.HasMember("data") || !envelope["data"].IsObject())
        return invalid;
    // The envelope is written as {"type": ..,"time": ..,"data": <data>}.
    const std::string marker = "\"data\": ";
    const size_t at = text.find(marker);
    std::string raw =
        at == std::string::npos ? "" : text.substr(at + marker.size(), text.size() - at - marker.size() - 1);
    return {envelope["type"].GetString(), envelope["time"].GetInt64(), toJson(envelope["data"]), raw};
}

} // namespace

std::vector<NotificationReceiver::Notification> NotificationReceiver::all() {
    std::vector<Notification> result;
    std::istringstream lines(peer.output());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("TEXT ", 0) == 0)
            result.push_back(parseFrame(line.substr(5)));
    }
    return result;
}

std::vector<NotificationReceiver::Notification> NotificationReceiver::ofType(const std::string& type) {
    std::vector<Notification> result;
    for (auto& notification : all()) {
        if (notification.type == type)
            result.push_back(notification);
    }
    return result;
}

bool NotificationReceiver::waitFor(const std::string& type, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ofType(type).size() >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        peer.waitFor("\x01", 0, std::chrono::milliseconds(20));
    }
}

std::string jsonMember(const std::string& objectText, const std::string& key) {
    rapidjson::Document document;
    document.Parse(objectText.c_str(), objectText.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key.c_str()))
        return "";
    return toJson(document[key.c_str()]);
}
