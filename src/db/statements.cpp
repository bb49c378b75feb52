/*
 * Splits the embedded query files into named statements and serves their texts by name. The first
 * call of AllStatements or Sql builds one registry from the .sql files, which then stays
 * unchanged. Names and texts are views into the embedded data, not copies, so that data must
 * outlive the registry.
 */
#include "db/statements.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/embedded_fs.hpp"
#include "base/log.hpp"

namespace corvd::embedded {
const corvd::base::EmbeddedFS& db_queries();
}

namespace corvd::db {

namespace {

constexpr std::string_view kHeader = "-- name: ";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

struct Registry {
  std::vector<StatementInfo> all;
  std::unordered_map<std::string_view, std::string_view> byName;

  Registry() {
    for (const auto& f : embedded::db_queries().Files()) {
      if (!f.path.ends_with(".sql")) continue;
      for (auto& st : ParseQueryFile(f.path, f.data)) {
        // A name must be unique across all files, since lookups go by name alone; emplace reports
        // false for a repeat.
        if (!byName.emplace(st.name, st.text).second) {
          base::log::Printf("db: statement {} is declared twice", st.name);
          std::abort();
        }
        all.push_back(st);
      }
    }
  }
};

const Registry& Get() {
  // Built once, even when several threads make the first call together.
  static const Registry r;
  return r;
}

}  // namespace

std::vector<StatementInfo> ParseQueryFile(std::string_view file, std::string_view data) {
  std::vector<StatementInfo> out;
  size_t pos = 0;
  bool open = false;  // a statement is being collected (the last one of out)
  size_t curStart = 0;
  auto finish = [&](size_t end) {
    // Until a first header is seen nothing is open, so text ahead of it is dropped.
    if (open) out.back().text = TrimRight(data.substr(curStart, end - curStart));
  };
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    if (eol == std::string_view::npos) eol = data.size();
    std::string_view line = data.substr(pos, eol - pos);
    if (line.starts_with(kHeader)) {
      finish(pos);
      std::string_view rest = TrimRight(line.substr(kHeader.size()));
      size_t sp = rest.find(' ');
      StatementInfo info;
      info.file = file;
      // "-- name: GetTeam :one" gives name "GetTeam" and kind ":one"; without a space the whole
      // rest is the name and kind stays empty.
      info.name = rest.substr(0, sp);
      info.kind = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      out.push_back(info);
      open = true;
      curStart = pos;
    }
    // After a last line without a newline this is data.size() + 1, which also ends the loop.
    pos = eol + 1;
  }
  finish(data.size());
  return out;
}

const std::vector<StatementInfo>& AllStatements() {
  return Get().all;
}

std::string_view Sql(std::string_view name) {
  const auto& r = Get();
  auto it = r.byName.find(name);
  if (it == r.byName.end()) {
    base::log::Printf("db: no statement named {}", name);
    std::abort();
  }
  return it->second;
}

}  // namespace corvd::db
