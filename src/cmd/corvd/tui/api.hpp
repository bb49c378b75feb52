#pragma once
// The terminal UI's requests to the running daemon at its fixed loopback address: one shared
// client with a 5 s limit per request, JSON bodies, and any status outside 200-299 counted as
// a failure. Called only from commands, never on the event loop.
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui::api {

// One path segment with percent-escapes where a segment cannot hold a character.
std::string Segment(std::string_view s);

// GET base+path and the decoded JSON reply.
base::Result<boost::json::value> GetJSON(const base::Context& ctx, std::string_view path);
base::Status PutJSON(const base::Context& ctx, std::string_view path, const boost::json::value& body);
base::Status PostJSON(const base::Context& ctx, std::string_view path, const boost::json::value& body);
base::Status DeleteResource(const base::Context& ctx, std::string_view path);
// The reply body whatever its status; only a transport failure fails.
base::Result<std::string> GetRaw(const base::Context& ctx, std::string_view path);
// POST a JSON body; only a transport failure fails, the reply is not read.
base::Status PostRaw(const base::Context& ctx, std::string_view path, const boost::json::value& body);

// The inventory's server names by id, for showing a name where a reply carries only the id;
// empty when the list cannot be had (callers then show the ids).
std::map<std::string, std::string> ServerNames(const base::Context& ctx);
// The name for id when names holds a non-empty one, else the id itself.
std::string NameOr(const std::map<std::string, std::string>& names, const std::string& id);

// A command that fetches path, decodes the reply into T and converts (T, failure) into a
// message; every failure hands the converter an empty T.
template <typename T>
Cmd FetchJSON(std::string path, base::Result<T> (*decode)(const boost::json::value&),
              std::function<Msg(T, std::optional<base::Error>)> convert) {
  return Cmd([path = std::move(path), decode, convert = std::move(convert)](const base::Context& ctx) -> Msg {
    auto v = GetJSON(ctx, path);
    if (!v) return convert(T{}, v.error());
    auto t = decode(*v);
    if (!t) return convert(T{}, t.error());
    return convert(std::move(*t), std::nullopt);
  });
}

}  // namespace corvd::tui::api
