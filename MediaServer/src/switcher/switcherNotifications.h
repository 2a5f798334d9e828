#pragma once

#include "switcher/switcherStream.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

struct SwitcherPlaylist;

// Notifications of the stream switcher to the main application. Each
// writer builds the data object and hands it to the server's notification
// client (nothing is sent without one). Inserted texts are JSON-escaped;
// the "/" of paths is kept as it is.

// The data objects, for the writers below and for tests.
std::string outStreamData(const std::string& switcherName, const std::string& clientName);
std::string playlistSwitchData(const std::string& switcherName, const std::string& playlistName);
std::string playlistQueueData(const std::string& switcherName,
                              const std::deque<std::shared_ptr<SwitcherPlaylist>>& queue);
// The master flag present gives the master_audio tail, absent the playlist
// tail (with a playlist and an item index other than -1).
std::string streamSwitchData(const std::string& switcherName, const SwitcherStream& stream,
                             const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex,
                             std::optional<bool> master);
// errorEntry is the complete "info" entry (with old_stream/new_stream when
// the stream does not fit). master present gives its tail, else secondary,
// else the playlist tail.
std::string streamSwitchErrorData(const std::string& errorEntry, const std::string& switcherName,
                                  const SwitcherStream& stream, const std::shared_ptr<SwitcherPlaylist>& playlist,
                                  int itemIndex, std::optional<bool> master, std::optional<bool> secondary);

void notifyOutStreamStart(const std::string& switcherName, const std::string& clientName);
void notifyOutStreamStop(const std::string& switcherName, const std::string& clientName);
void notifyPlaylistSwitch(const std::string& switcherName, const std::string& playlistName);
void notifyPlaylistQueueChange(const std::string& switcherName,
                               const std::deque<std::shared_ptr<SwitcherPlaylist>>& queue);
// type "StreamSwitchVideo" or "StreamSwitchAudio".
void notifyStreamSwitch(const std::string& type, const std::string& switcherName, const SwitcherStream& stream,
                        const std::shared_ptr<SwitcherPlaylist>& playlist, int itemIndex,
                        std::optional<bool> master = std::nullopt);
// type "StreamSwitchVideoError" or "StreamSwitchAudioError".
void notifyStreamSwitchError(const std::string& type, const std::string& errorEntry, const std::string& switcherName,
                             const SwitcherStream& stream, const std::shared_ptr<SwitcherPlaylist>& playlist,
                             int itemIndex, std::optional<bool> master = std::nullopt,
                             std::optional<bool> secondary = std::nullopt);
