#pragma once
// What a user's own entry looked like before one of ours replaced it or it was taken out of its
// file, so that giving it back writes the same bytes in the same place. Kept in the data folder's
// "layouts" folder, one 0600 file per place (file, servers member path, entry name), from the
// change that replaced or removed the entry until the entry is given back.
//
// No value is kept: every string value is written as "" in the layout (credentials live in
// strings), and the escapes the entry used are kept as two switches and, string by string, as
// the places and forms of its escapes (no characters). Keys, numbers, comments and
// spacing are kept.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvd::configwriter {

struct EntryLayout {
  std::string layout;  // the entry's text with every string value written as ""
  std::string after;   // the member it followed; "" when it was the first
  bool htmlEscapes = false;
  bool asciiOnly = false;
  std::string escapes;               // which characters of each string were escapes (string_escapes.hpp)
  std::optional<std::string> colon;  // what stood between its name and its value
};

// The layout of an entry's value as the file writes it (comments allowed).
EntryLayout LayoutOf(std::string_view text, std::string after, std::optional<std::string> colon = std::nullopt);

std::optional<EntryLayout> RecallLayout(const std::string& file, const std::vector<std::string>& path,
                                        const std::string& name);
// Best effort: a layout that cannot be kept only costs the bytes of a later give-back.
void RememberLayout(const std::string& file, const std::vector<std::string>& path, const std::string& name,
                    const EntryLayout& layout);
void ForgetLayout(const std::string& file, const std::vector<std::string>& path, const std::string& name);

// What stood around an entry taken out as the only member of its object (its spacing, comments
// and a trailing comma: no value), for any entry, ours too, from its removal until it is put
// back there. Kept apart from the entry's layout, which a protection keeps for the user's entry
// while ours stands in its place.
using AloneFrame = std::pair<std::string, std::string>;
std::optional<AloneFrame> RecallAloneFrame(const std::string& file, const std::vector<std::string>& path,
                                           const std::string& name);
void RememberAloneFrame(const std::string& file, const std::vector<std::string>& path, const std::string& name,
                        const AloneFrame& frame);
void ForgetAloneFrame(const std::string& file, const std::vector<std::string>& path, const std::string& name);

}  // namespace corvd::configwriter
