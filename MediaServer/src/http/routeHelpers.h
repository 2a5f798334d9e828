#pragma once

#include <memory>
#include <string>

class ConnectionLive;
struct evhttp_request;

// The steps that the control API routes share.

// Replies with the status and the message as the envelope's text.
void reply(evhttp_request* request, int status, const std::string& message);
// 400 with the common body error (HttpApi::invalidBodyText).
void replyInvalidBody(evhttp_request* request);

// The live stream registered under the name; null when there is none.
std::shared_ptr<ConnectionLive> findLiveStream(const std::string& name);

// "" when the recording path template, expanded below the recordings
// prefix, stays below it; else "Invalid path: <full path>, err: <error>".
std::string checkRecordingPath(const std::string& pathTemplate);
