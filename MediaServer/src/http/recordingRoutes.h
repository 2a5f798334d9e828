#pragma once

#include "http/apiResponse.h"
#include "recording/mipLevel.h"

#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>

class HttpApi;
struct evhttp_request;

// Control API routes of the recorders of live streams.

// The request of "/api/recording/add", as read from its body.
struct RecordingAddRequest {
    std::string streamName;
    std::string recordingName;
    std::vector<MipLevel> mipLevels;
    int triggered = 0;
    int64_t startTime = -1; // µs, -1 = none
    int64_t prebuffer = 0;  // seconds
    int64_t postbuffer = 0; // seconds
};

// The mip-level list of a request: one level per element that is an object
// with a non-empty string "recording_file_path" and an integer
// "recording_segment_duration"; other elements are dropped. Optional
// "recording_first_segment_duration" (default: the segment duration),
// "spf" (0) and "first_frame_time" (0) keep their default when of another
// type. Integers beyond a field's range are clamped to it, so that the
// level checks refuse them instead of seeing a wrapped value.
void parseMipLevels(const rapidjson::Value& array, std::vector<MipLevel>& levels);

// Reads the body of "/api/recording/add": 200 when it has the mandatory
// attributes with their types, else 400 with the common body error.
ApiResponse readRecordingAddRequest(const rapidjson::Value& body, RecordingAddRequest& request);

// "STARTED" (0 and anything unknown), "STOPPED" (1) or "STOPPING" (2).
const char* triggerStateName(int state);

// Every recorder of every live stream, ordered by stream and recording name.
std::string recordingListJson();

// "/api/recording/add": {"stream_name", "recording_name", "mip_levels",
// ["recording_type"], ["start_time"], ["prebuffer"], ["postbuffer"]}.
void recordingAdd(evhttp_request* request, HttpApi& api);
// The per-recorder routes: {"stream_name", "recording_name", ...}.
void recordingRemove(evhttp_request* request, HttpApi& api);
void recordingStartTriggered(evhttp_request* request, HttpApi& api);
void recordingStopTriggered(evhttp_request* request, HttpApi& api);
void recordingGetTriggerState(evhttp_request* request, HttpApi& api);
// {"min_miplevel_time"}: releases the files that started before it.
void recordingDropMiplevels(evhttp_request* request, HttpApi& api);
// {["spf"]}: the open block of the first level with that spf.
void recordingInfo(evhttp_request* request, HttpApi& api);
void recordingList(evhttp_request* request, HttpApi& api);
// {"recording_file_path", "destination_file_path"}: rebuilds the file with a
// fresh index into the destination and answers, later, with its block.
void recordingRestore(evhttp_request* request, HttpApi& api);
