#pragma once

#include "runtime/result.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Readers of the media server's list replies. A list reply that is not an
// object with a "message" array fails with the whole body.
namespace MsReplies {

Result<std::vector<std::string>> streamNames(const std::string& body);
Result<std::vector<std::string>> switcherNames(const std::string& body);
// (alias name, persistent)
Result<std::vector<std::pair<std::string, bool>>> aliases(const std::string& body);
// The server-side names of a queue list reply, front first (elements that
// are no text are skipped).
Result<std::vector<std::string>> playlistQueueNames(const std::string& body);
// {"playlist_queue_list":[...]} with the ids of the playlists of a queue
// list reply; none for a body that is not an object with a "message" array.
std::optional<std::string> playlistQueueListData(const std::string& body);

} // namespace MsReplies
