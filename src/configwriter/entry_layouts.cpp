/*
 * Keeps small records on disk so that an entry taken out or replaced can later be written back in
 * its old form. A place is folded into one key; the key's hash names the record's file, and the
 * key is also stored inside it, so a reader can tell whether the record is its own. LayoutOf
 * builds a layout from the entry's text, which must happen before that text changes. A record that
 * is missing, malformed or about another place is recalled as absent.
 */
#include "configwriter/entry_layouts.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>

#include "base/files.hpp"
#include "configwriter/json_render.hpp"
#include "configwriter/json_text.hpp"
#include "configwriter/length_fields.hpp"
#include "configwriter/string_escapes.hpp"
#include "discovery/client_json.hpp"
#include "platform/paths.hpp"

namespace corvd::configwriter {
namespace {

// A record that does not start with the expected line is ignored, so a layout is never taken for a
// frame.
constexpr std::string_view kMagic = "corvd entry layout 1\n";
constexpr std::string_view kFrameMagic = "corvd entry frame 1\n";

std::string PlaceKey(const std::string& file, const std::vector<std::string>& path, const std::string& name) {
  std::string key = file;
  // One NUL goes before each path member and two before the name: path a, b with name c gives
  // file, NUL, a, NUL, b, NUL, NUL, c. Changing this form would orphan the records already stored.
  for (const auto& p : path) key += std::string(1, '\0') + p;
  return key + std::string(2, '\0') + name;
}

// The place's file in the layouts folder ("" when there is no data folder); the key inside it
// tells places whose names collide apart.
std::string LayoutFile(const std::string& key, bool create) {
  auto data = platform::DataDir();
  if (!data) return "";
  const std::string dir = *data + "/layouts";
  // Only the Remember functions pass create; recalling or forgetting makes no folder.
  if (create && !base::MkdirAll(dir, 0700)) return "";
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  // The hash only picks the file name. If two keys share one, the later write replaces the earlier
  // record, whose place then recalls nothing.
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{}/{:016x}", dir, h);
}

}  // namespace

EntryLayout LayoutOf(std::string_view text, std::string after, std::optional<std::string> colon) {
  EntryLayout out;
  out.after = std::move(after);
  out.colon = std::move(colon);
  const auto blanked = discovery::BlankComments(text, true);
  // Text whose comments cannot be blanked yields an empty layout, with after and colon still set.
  if (!blanked) return out;
  const std::string& b = *blanked;
  // Structure is read from b but characters are copied from text, so both must have the same
  // offsets. A quote inside a comment is blank in b and starts no string, while the comment itself
  // is still copied.
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] != '"') {
      out.layout += text[i++];
      continue;
    }
    const std::size_t end = SkipValue(b, i);
    const std::size_t next = SkipSpace(b, end);
    // A string followed by a colon is a key and stays; any other is a value and is emptied. So
    // {"K": "abc", "n": 5} becomes {"K": "", "n": 5}.
    if (next < b.size() && b[next] == ':') {
      out.layout.append(text.substr(i, end - i));  // a key
    } else {
      out.layout += "\"\"";
    }
    i = end;
  }
  const JsonStyle st = StyleOf(text, b);
  out.htmlEscapes = st.htmlEscapes;
  out.asciiOnly = st.asciiOnly;
  out.escapes = EscapesOf(text);
  return out;
}

std::optional<EntryLayout> RecallLayout(const std::string& file, const std::vector<std::string>& path,
                                        const std::string& name) {
  const std::string key = PlaceKey(file, path, name);
  const std::string at = LayoutFile(key, false);
  if (at.empty()) return std::nullopt;
  auto bytes = base::ReadFile(at);
  if (!bytes || !std::string_view(*bytes).starts_with(kMagic)) return std::nullopt;
  FieldReader r(std::string_view(*bytes).substr(kMagic.size()));
  std::optional<std::string> place, layout, after, flags;
  // Fields are read in the order RememberLayout writes them. An absent place also differs from key
  // and is refused. Flags are two characters: 10 means htmlEscapes on and asciiOnly off.
  if (!r.Next("place", place) || place != key || !r.Next("layout", layout) || !layout || !r.Next("after", after) ||
      !after || !r.Next("flags", flags) || !flags || flags->size() != 2)
    return std::nullopt;
  // Layouts kept before the escapes, or the separator, were have none.
  std::optional<std::string> escapes, colon;
  // Either field may be missing at the end, but colon is only looked for after escapes, and an
  // unexpected field here rejects the whole record.
  if (!r.Done() && (!r.Next("escapes", escapes) || !escapes)) return std::nullopt;
  if (!r.Done() && (!r.Next("colon", colon) || !colon)) return std::nullopt;
  return EntryLayout{*layout, *after, (*flags)[0] == '1', (*flags)[1] == '1', escapes.value_or(""), colon};
}

void RememberLayout(const std::string& file, const std::vector<std::string>& path, const std::string& name,
                    const EntryLayout& layout) {
  const std::string key = PlaceKey(file, path, name);
  const std::string at = LayoutFile(key, true);
  if (at.empty()) return;
  std::string out(kMagic);
  AppendField(out, "place", key);
  AppendField(out, "layout", layout.layout);
  AppendField(out, "after", layout.after);
  AppendField(out, "flags", std::string{layout.htmlEscapes ? '1' : '0', layout.asciiOnly ? '1' : '0'});
  AppendField(out, "escapes", layout.escapes);
  // Left out when unknown, so that recalling gives nullopt and not an empty separator.
  if (layout.colon) AppendField(out, "colon", *layout.colon);
  (void)base::WriteFileAtomic(at, out, 0600);
}

void ForgetLayout(const std::string& file, const std::vector<std::string>& path, const std::string& name) {
  const std::string at = LayoutFile(PlaceKey(file, path, name), false);
  // Recalling first checks the stored place: a file with the same hash may belong to another place
  // and must not be deleted.
  if (!at.empty() && RecallLayout(file, path, name)) ::unlink(at.c_str());
}

namespace {

std::string FrameKey(const std::string& file, const std::vector<std::string>& path, const std::string& name) {
  // The suffix gives the frame a key of its own, so a place can have a layout and a frame at once,
  // and forgetting one leaves the other.
  return PlaceKey(file, path, name) + std::string(3, '\0') + "alone";
}

}  // namespace

std::optional<AloneFrame> RecallAloneFrame(const std::string& file, const std::vector<std::string>& path,
                                           const std::string& name) {
  const std::string key = FrameKey(file, path, name);
  const std::string at = LayoutFile(key, false);
  if (at.empty()) return std::nullopt;
  auto bytes = base::ReadFile(at);
  if (!bytes || !std::string_view(*bytes).starts_with(kFrameMagic)) return std::nullopt;
  FieldReader r(std::string_view(*bytes).substr(kFrameMagic.size()));
  std::optional<std::string> place, lead, tail;
  // An empty lead or tail is accepted; only an absent one makes the record unusable.
  if (!r.Next("place", place) || place != key || !r.Next("lead", lead) || !lead || !r.Next("tail", tail) || !tail)
    return std::nullopt;
  return AloneFrame{*lead, *tail};
}

void RememberAloneFrame(const std::string& file, const std::vector<std::string>& path, const std::string& name,
                        const AloneFrame& frame) {
  const std::string key = FrameKey(file, path, name);
  const std::string at = LayoutFile(key, true);
  if (at.empty()) return;
  std::string out(kFrameMagic);
  AppendField(out, "place", key);
  AppendField(out, "lead", frame.first);
  AppendField(out, "tail", frame.second);
  (void)base::WriteFileAtomic(at, out, 0600);
}

void ForgetAloneFrame(const std::string& file, const std::vector<std::string>& path, const std::string& name) {
  const std::string at = LayoutFile(FrameKey(file, path, name), false);
  // As in ForgetLayout, the file goes only when it holds a readable frame for this very place.
  if (!at.empty() && RecallAloneFrame(file, path, name)) ::unlink(at.c_str());
}

}  // namespace corvd::configwriter
