#pragma once
// A small binary-safe record format for what the writer keeps in the data folder: named fields,
// each with its byte length, so any bytes (a file's, a comment's) round-trip exactly.
#include <optional>
#include <string>
#include <string_view>

namespace corvd::configwriter {

// Appends "<name> <length>\n<bytes>\n", or "<name> -\n\n" for an absent value.
void AppendField(std::string& out, std::string_view name, const std::optional<std::string>& value);

// Reads the fields back in order, every length checked against what is left.
class FieldReader {
 public:
  explicit FieldReader(std::string_view in) : in_(in) {}
  bool Done() const { return in_.empty(); }
  // The next field's value (nullopt for an absent one); false when the text is not a field named
  // name.
  bool Next(std::string_view name, std::optional<std::string>& value);

 private:
  std::string_view in_;
};

}  // namespace corvd::configwriter
