/*
 * Writes and reads back length-prefixed fields; the reader must ask for them in the order they
 * were written, since Next accepts only the name it is given.
 */
#include "configwriter/length_fields.hpp"

#include <charconv>

namespace corvd::configwriter {

void AppendField(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  out += name;
  out += ' ';
  // An empty value writes 0 and an absent one "-", so the two stay distinct.
  out += value ? std::to_string(value->size()) : "-";
  out += '\n';
  if (value) out += *value;
  out += '\n';
}

bool FieldReader::Next(std::string_view name, std::optional<std::string>& value) {
  auto nl = in_.find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view head = in_.substr(0, nl);
  // The 2 stands for the space and at least one length character.
  if (!head.starts_with(name) || head.size() < name.size() + 2 || head[name.size()] != ' ') return false;
  std::string_view len = head.substr(name.size() + 1);
  std::string_view rest = in_.substr(nl + 1);
  if (len == "-") {
    value.reset();
  } else {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (ec != std::errc() || end != len.data() + len.size() || n > rest.size()) return false;
    value = std::string(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (rest.empty() || rest.front() != '\n') return false;
  // Reached only on success: after a failure the same field is still next, though value may
  // already have been overwritten.
  in_ = rest.substr(1);
  return true;
}

}  // namespace corvd::configwriter
