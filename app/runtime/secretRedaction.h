#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Credentials kept out of the log. A password reaches a log line in several
// spellings: as URL user-info ("scheme://user:pass@host"), inside a JSON text
// where "/" is escaped (":\/\/"), percent-encoded inside another URL's query
// ("%3A%2F%2Fuser%3Apass%40host"), as a JSON member ("password":"...", also
// with escaped quotes when the JSON is itself inside a string) and as a
// query or form parameter ("&password=...", "%26token%3D..."). Each value is
// replaced by "***"; everything else is left as it was.
namespace SecretRedaction {

std::string redact(const std::string& text);

// A member or parameter name that names a credential (password, pass, pwd,
// token, secret, auth..., credential, api key), in any case.
bool isSecretName(const std::string& name);

// Whether a URL scheme name ("rtsp", "http", "svn+ssh") ends just before
// `at`, as in "scheme://" with the "://" at `at`.
bool schemeBefore(std::string_view text, std::size_t at);

} // namespace SecretRedaction
