#pragma once

#include <string>

#include <rapidjson/document.h>

class HttpApi;
struct SwitcherPlaylist;
struct SwitcherPlaylistItem;
struct evhttp_request;

// Control API routes of the stream switchers and their playlists.

// The playlist request body: {"switcher_name", "playlist_name",
// "play_type", "stream_list"}. "" on success, else the error text.
std::string parsePlaylist(const std::string& body, std::string& switcherName, SwitcherPlaylist& playlist);
// One item: {"timeout", "repeat", "video", "audio"}. "" on success.
std::string parsePlaylistItem(SwitcherPlaylistItem& item, const rapidjson::Value& value);

void switcherAdd(evhttp_request* request, HttpApi& api);
void switcherRemove(evhttp_request* request, HttpApi& api);
void switcherList(evhttp_request* request, HttpApi& api);
void switcherSetMasterAudio(evhttp_request* request, HttpApi& api);
void switcherSetSecondaryAudio(evhttp_request* request, HttpApi& api);
void switcherPlaylistSwitch(evhttp_request* request, HttpApi& api);
void switcherPlaylistQueuePush(evhttp_request* request, HttpApi& api);
void switcherPlaylistQueueClear(evhttp_request* request, HttpApi& api);
void switcherPlaylistQueueList(evhttp_request* request, HttpApi& api);
void switcherPlaylistQueuePlayNext(evhttp_request* request, HttpApi& api);
void switcherAutomationSwitchStream(evhttp_request* request, HttpApi& api);
