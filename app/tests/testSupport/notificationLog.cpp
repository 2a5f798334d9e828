/*
 * Runs a Python WebSocket test server as a child process and reads the notifications from the text
 * it prints. start() has to succeed first, since it learns the port that url() puts into the
 * address. all() parses the child's output from the beginning at each call and keeps no list of
 * its own; waitFor() repeats it until a match or the deadline.
 */
#include "testSupport/notificationLog.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sstream>

namespace {

// One "TEXT <frame as a JSON string>" line of the server.
bool parseLine(const std::string& line, NotificationLog::Notification& notification) {
    // Giving rfind position 0 compares only the line's start, so other output is skipped without a
    // search.
    if (line.rfind("TEXT ", 0) != 0)
        return false;
    rapidjson::Document quoted;
    quoted.Parse(line.c_str() + 5, line.size() - 5);
    if (quoted.HasParseError() || !quoted.IsString())
        return false;
    // The frame is parsed twice: the first parse undoes the quoting, the second reads the object
    // inside. TEXT "{\"type\":\"A\",\"data\":{}}" becomes type A with data {}.
    rapidjson::Document envelope;
    envelope.Parse(quoted.GetString(), quoted.GetStringLength());
    if (envelope.HasParseError() || !envelope.IsObject() || !envelope.HasMember("type") ||
        !envelope["type"].IsString() || !envelope.HasMember("data") || !envelope["data"].IsObject())
        return false;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    envelope["data"].Accept(writer);
    notification.type = envelope["type"].GetString();
    notification.data.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

} // namespace

bool NotificationLog::start() {
    if (!process.start({"/usr/bin/python3", std::string(KESTROVA_MS_TEST_TOOLS_DIR) + "/wsTestServer.py",
                        "--subprotocol", "notifications"}))
        return false;
    if (!process.waitForOutput("PORT ", std::chrono::seconds(30)) ||
        !process.waitForOutput("\n", std::chrono::seconds(10)))
        return false;
    // The wait for a line end matters because digits may arrive in pieces: "PORT 80" could be the
    // beginning of "PORT 8080".
    const std::string& out = process.standardOutput();
    port = std::atoi(out.c_str() + out.find("PORT ") + 5);
    return port > 0;
}

std::string NotificationLog::url() const {
    return "ws://127.0.0.1:" + std::to_string(port) + "/ms_notification.cgi";
}

std::vector<NotificationLog::Notification> NotificationLog::all() {
    // Reads what has arrived without waiting.
    process.waitForOutput("\x01", std::chrono::milliseconds(1));
    std::vector<Notification> result;
    std::istringstream lines(process.standardOutput());
    std::string line;
    Notification notification;
    // A last line that has only half arrived lacks its closing quote, fails to parse and is picked
    // up whole by a later call.
    while (std::getline(lines, line))
        if (parseLine(line, notification))
            result.push_back(notification);
    return result;
}

int NotificationLog::waitFor(const std::function<bool(const Notification&)>& match, std::size_t from,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto notifications = all();
        // The index returned counts from the log's beginning, so a caller passes it plus one to
        // look further.
        for (std::size_t i = from; i < notifications.size(); ++i)
            if (match(notifications[i]))
                return static_cast<int>(i);
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        process.waitForOutput("\x01", std::chrono::milliseconds(50));
    }
}

std::string stringMember(const std::string& objectText, const std::string& key) {
    rapidjson::Document document;
    document.Parse(objectText.c_str(), objectText.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(key.c_str()) ||
        !document[key.c_str()].IsString())
        return "";
    return document[key.c_str()].GetString();
}
