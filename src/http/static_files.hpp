#pragma once
// Serving files of an embedded tree.
#include <string_view>

#include "base/embedded_fs.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvd::http {

// Serves the file at path (a '/'-separated name in fs; a leading '/' is ignored):
// - Content-Type from the extension, else sniffed from the first bytes;
// - a single byte range ("Range: bytes=a-b", "a-", "-n") gives 206 with Content-Range, an
//   unsatisfiable or malformed one 416, several ranges the whole file; Accept-Ranges "bytes";
// - no Last-Modified (embedded files carry no time);
// - a path ending in "index.html" is redirected (301) to "./", a folder without a trailing
//   slash to "<name>/", and a folder is served by its index.html (404 when it has none; no
//   listing is ever produced);
// - a path with "." or ".." segments is refused with 400, so nothing outside the tree is named;
// - HEAD answers the headers only; a missing file is 404.
void ServeEmbeddedFile(ResponseWriter& w, const Request& req, const base::EmbeddedFS& fs, std::string_view path);

// True for a name that lies inside a tree: not empty, no leading or trailing '/', no empty,
// "." or ".." segment ("." alone names the root).
bool ValidTreePath(std::string_view name);

// The content type of a file name by its extension, "" when unknown.
std::string_view ContentTypeByExtension(std::string_view name);
// The content type of data by its first bytes (HTML, PNG, JSON-ish text, ...).
std::string_view SniffContentType(std::string_view data);

}  // namespace corvd::http
