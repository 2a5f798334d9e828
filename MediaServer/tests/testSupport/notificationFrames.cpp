/*
 * Turns the lines printed by the WebSocket peer into notifications and reads single members from
 * JSON text. Each TEXT line is decoded twice: first the quoted JSON string, then the envelope
 * inside it. A frame that fails either step stays in the result as INVALID, so the count and order
 * of frames are kept.
 */
#include "testSupport/notificationFrames.h"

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

ReceivedNotification parseFrame(const std::string& quotedText) {
    ReceivedNotification invalid{"INVALID", 0, quotedText, quotedText};
    rapidjson::Document line;
    line.Parse(quotedText.c_str(), quotedText.size());
    if (line.HasParseError() || !line.IsString())
        return invalid;
    const std::string text(line.GetString(), line.GetStringLength());
    // From here on an invalid frame is reported with its decoded text instead of the quoted form.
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
    // The last character is the envelope's closing brace and is left out: {"type": "A","time":
    // 5,"data": {"b":1}} gives {"b":1}. An envelope with other spacing lacks the marker; its raw
    // text is then empty, while the re-written data is still filled in.
    std::string raw =
        at == std::string::npos ? "" : text.substr(at + marker.size(), text.size() - at - marker.size() - 1);
    return {envelope["type"].GetString(), envelope["time"].GetInt64(), toJson(envelope["data"]), raw};
}

} // namespace

std::vector<ReceivedNotification> parseNotificationFrames(const std::string& peerOutput) {
    std::vector<ReceivedNotification> result;
    std::istringstream lines(peerOutput);
    // Other lines, such as the one with the port, are skipped.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("TEXT ", 0) == 0)
            result.push_back(parseFrame(line.substr(5)));
    return result;
}

std::string jsonMember(const std::string& objectText, const std::string& key) {
    rapidjson::Document document;
    document.Parse(objectText.c_str(), objectText.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key.c_str()))
        return "";
    return toJson(document[key.c_str()]);
}

const std::regex& notificationFrameLine() {
    // Matches the line while it is still quoted, so a backslash stands before the inner quotes,
    // and group 3 holds the data with its quotes still escaped.
    static const std::regex line(R"(TEXT "\{\\"type\\": \\"([A-Za-z]+)\\\",\\"time\\": ([0-9]+),\\"data\\": (.*)\}")");
    return line;
}
