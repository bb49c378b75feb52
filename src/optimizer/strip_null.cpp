/*
 * Removes empty members from JSON text to make it smaller. StripNullEmptyJSON first tries the flat
 * reader and falls back to the general parser, which builds a value tree, strips it recursively
 * and writes it out sorted. Both ways must give the same text, since a caller cannot tell which
 * one ran.
 */
#include "optimizer/strip_null.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "optimizer/flat_json.hpp"

namespace corvd::optimizer {

namespace json = boost::json;

namespace {

// Zero and false are not empty: they fall to the default case and are kept.
bool IsEmptyValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return true;
    case json::kind::string:
      return v.get_string().empty();
    case json::kind::object:
      return v.get_object().empty();
    case json::kind::array:
      return v.get_array().empty();
    default:
      return false;
  }
}

}  // namespace

// For example, {"a":null,"b":{"c":null},"d":[null,""]} becomes {"b":{},"d":[null,""]}. Array
// elements are not dropped, because that would shift the positions of those after them.
json::value StripNullEmpty(const json::value& v) {
  if (v.is_object()) {
    json::object out;
    out.reserve(v.get_object().size());
    for (const auto& m : v.get_object()) {
      if (IsEmptyValue(m.value())) continue;
      out.emplace(m.key(), StripNullEmpty(m.value()));
    }
    return out;
  }
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(StripNullEmpty(e));
    return out;
  }
  return v;
}

base::Result<StrippedJSON> StripNullEmptyJSON(std::string_view text) {
  // The flat reading when the text allows it: one walk, no tree of values.
  if (text.size() <= (std::size_t(1) << 30)) {
    // A thread keeps its document for results up to kKeptBytes; a larger one's is dropped.
    thread_local flat::Document kept;
    thread_local flat::Scratch scratch;
    // Declared outside the choice below because doc may refer to it until the function returns.
    std::optional<flat::Document> own;
    flat::Document& doc = text.size() <= flat::kKeptBytes ? kept : own.emplace();
    if (flat::Document::ReadInto(text, doc)) {
      // Local to this attempt, so whatever a failed write left in it is discarded before the
      // general path starts.
      StrippedJSON out;
      out.text.reserve(text.size());
      if (flat::AppendSortedJSON(doc, doc.Root(), out.text, true, scratch)) {
        out.shorter = out.text.size() < text.size();
        return out;
      }
    }
  }
  return detail::StripNullEmptyJSONGeneral(text);
}

base::Result<StrippedJSON> detail::StripNullEmptyJSONGeneral(std::string_view text) {
  auto parsed = base::json::Parse(text, {.maxBytes = std::size_t(1) << 30, .maxDepth = 1000});
  if (!parsed) return std::unexpected(parsed.error());
  StrippedJSON out;
  out.text.reserve(text.size());
  base::json::AppendSorted(out.text, StripNullEmpty(*parsed));
  // Compares whole texts, so removed spaces count too: {"a": 1} shrinks from 8 to 7 characters
  // with no member dropped. Equal length is not shorter.
  out.shorter = out.text.size() < text.size();
  return out;
}

}  // namespace corvd::optimizer
