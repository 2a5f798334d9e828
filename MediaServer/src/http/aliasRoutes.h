#pragma once

class HttpApi;
struct evhttp_request;

// Control API routes of the aliases, the names through which RTSP and
// WebSocket clients reach streams.

// "/api/alias/add_live": {"alias_name", "stream_name", "timeout", "buffer",
// ["persistent"]}; the live stream must exist.
void aliasAddLive(evhttp_request* request, HttpApi& api);
// "/api/alias/add_live_rtsp": {"alias_name", "rtsp_url", "timeout",
// ["persistent"], ["user_id"], transport options}; the stream is pulled when
// a client uses the alias and ends with that client.
void aliasAddLiveRtsp(evhttp_request* request, HttpApi& api);
// {"alias_name", "recording_list", ["timeout"], ["persistent"], ["realtime"],
// ["realtime_speed"], ["spf"], ["speed"], ["send_notification"],
// ["access_notification_user_data"]}: an alias that plays recordings.
void aliasAddRecording(evhttp_request* request, HttpApi& api);
// "/api/alias/add_recording_push": {"alias_name", "timeout",
// "recording_name", "stream_name", "mip_levels", ["persistent"],
// ["start_time"], ["user_id"]}: a client that pushes through it becomes a
// recorded live stream.
void aliasAddRecordingPush(evhttp_request* request, HttpApi& api);
// "/api/alias/add_switcher": {"alias_name", "switcher_name", "timeout",
// "buffer", ["persistent"]}; the switcher must exist.
void aliasAddSwitcher(evhttp_request* request, HttpApi& api);
// "/api/alias/add_switcher_push_audio": {"alias_name", "switcher_name",
// "timeout", ["persistent"]}; the switcher must exist.
void aliasAddSwitcherPushAudio(evhttp_request* request, HttpApi& api);
// "/api/alias/remove": {"alias_name"}; "OK" also for an unknown name.
void aliasRemove(evhttp_request* request, HttpApi& api);
// "/api/alias/list": the aliases in name order, as a JSON array.
void aliasList(evhttp_request* request, HttpApi& api);
// "/api/alias/stop_live": {"stream_name", "alias_name"}; stops the clients
// of the stream that came through the alias (and uses the alias up when it
// is not persistent).
void aliasStopLive(evhttp_request* request, HttpApi& api);
