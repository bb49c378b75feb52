/*
 * Keeps fields in one vector and answers lookups by scanning it in order, matching names through
 * EqualFold. Repeated names stay separate entries unless Set or Del removes them. The views handed
 * out point into the stored strings, so they must not be used after a change to the Headers.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace corvd::http {

namespace {
// Folds only A to Z, whatever the locale; other bytes must match exactly.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  auto v = Find(name);
  return v ? *v : std::string_view();
}

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (EqualFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_)
    if (EqualFold(k, name)) out.emplace_back(v);
  return out;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : entries_) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // For "keep-alive, Upgrade" the comma is at 10, so the first item is "keep-alive"; the rest,
      // " Upgrade", is trimmed and matches "upgrade". With no comma left, substr takes everything
      // to the end.
      std::string_view item = TrimOWS(rest.substr(0, comma));
      if (EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

void Headers::Set(std::string name, std::string value) {
  // Del needs name intact, so it runs before the move. A replaced field therefore goes to the end
  // of the order.
  Del(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

}  // namespace corvd::http
