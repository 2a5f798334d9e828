#pragma once

#include <string>

// Where the output's events for web clients go; the web interface's event
// server implements it. An event is kept under (type, key) for clients that
// connect later; the key tells instances of one type apart (a stream name,
// "switcher", or empty). Both calls are safe from any thread and never wait
// for a client.
class EventSink {
public:
    virtual ~EventSink() = default;

    virtual void publish(const std::string& type, const std::string& key, const std::string& message) = 0;
    // Drops every kept event whose key is `key`, whatever its type.
    virtual void withdraw(const std::string& key) = 0;
};
