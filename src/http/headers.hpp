#pragma once
// HTTP header fields in arrival order, with case-insensitive names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvd::http {

// ASCII case-insensitive comparison, as header names and tokens are compared.
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // The first value of name, or nullopt when absent (tells "absent" from "empty").
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // True when some value of name, read as a comma-separated list, holds token
  // (case-insensitive): "Connection: keep-alive, Upgrade" holds "upgrade".
  bool HasToken(std::string_view name, std::string_view token) const;

  // Replaces every value of name with this one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace corvd::http
