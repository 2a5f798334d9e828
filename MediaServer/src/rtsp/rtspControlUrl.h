#pragma once

#include <string>

// How the RTSP client names what it asks for: the control URL of each medium
// (SETUP) and the aggregate control URL of the whole session (PLAY, the
// keep-alives, the key-frame request). Pure text functions; user-info never
// appears in a result, since the result goes into a request line.

// RFC 3986 scheme followed by ':'.
bool hasUrlScheme(const std::string& reference);

// Resolves a medium's control against its base. The base names the
// presentation, so relative controls are taken to lie below it also when
// the base does not end in '/' (what servers that send no Content-Base mean).
std::string resolveControl(const std::string& base, const std::string& control);

// The session's aggregate control URL after DESCRIBE (RFC 2326 C.1.1): the
// description's session-level control when it is an absolute URL; else the
// reply's Content-Base, else its Content-Location (each only when absolute),
// else the request URL. A session-level "*" (or any relative control) means
// that base itself: servers look the session up by it, not by the query of
// the request URL.
std::string aggregateControlUrl(const std::string& requestUrl, const std::string& contentBase,
                                const std::string& contentLocation, const std::string& sessionControl);
