#pragma once
// Where a caller's path goes at the upstream: below the upstream URL's own path, and nowhere
// else. The guard decides the path itself and sends it resolved, so that no client library,
// proxy or server on the way resolves "..", an escape or an empty segment into a path the guard
// did not see (the daemon's REST API beside its /mcp/<id>, say).
#include <optional>
#include <string>
#include <string_view>

namespace corvd::guard {

// The path in one written form, resolved: escapes of unreserved characters (".", "~", letters, digits,
// "-", "_") decoded, other escapes kept with upper-case digits, characters a path may not hold
// raw escaped, runs of "/" made one, dot segments removed (RFC 3986, 5.2.4). nullopt for a path
// that cannot be told apart from another reading of it: one not starting with "/", an escape
// that is no escape, an escaped "/", "\", "%" or control character, a raw "\" or control
// character, or a segment that is a dot segment once its ";" parameters are cut ("..;x").
std::optional<std::string> CanonicalPath(std::string_view rawPath);

// The upstream path of a caller's raw path: "/" (or none) is the upstream URL's path itself
// (basePath, as configured; "/" when empty); any other path goes below it, and once resolved it
// must be basePath or lie under it. nullopt when it is refused (CanonicalPath) or lies outside.
std::optional<std::string> UpstreamTargetPath(std::string_view basePath, std::string_view callerRawPath);

}  // namespace corvd::guard
