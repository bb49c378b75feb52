#pragma once
// Finds SQL statement text in C++ source: the string literals of a file (adjacent literals joined,
// as the compiler joins them; comments and character literals skipped) whose text has the shape
// of a statement. The store keeps every statement in its query files; this finds the ones that
// slipped out.
#include <boost/regex.hpp>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::testing {

struct SourceLiteral {
  int line = 0;      // where the first piece starts, from 1
  std::string text;  // the joined pieces, escapes left as written
};

// The string literals of a C++ source text, adjacent pieces joined into one.
inline std::vector<SourceLiteral> StringLiterals(std::string_view src) {
  std::vector<SourceLiteral> out;
  bool joinable = false;  // only whitespace and comments since the last literal
  int line = 1;
  size_t i = 0;
  auto add = [&](int at, std::string piece) {
    if (joinable && !out.empty()) {
      out.back().text += piece;
    } else {
      out.push_back({at, std::move(piece)});
    }
    joinable = true;
  };
  while (i < src.size()) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (src.substr(i, 2) == "//") {
      while (i < src.size() && src[i] != '\n') ++i;
    } else if (src.substr(i, 2) == "/*") {
      size_t end = src.find("*/", i + 2);
      end = end == std::string_view::npos ? src.size() : end + 2;
      for (size_t k = i; k < end; ++k) line += src[k] == '\n';
      i = end;
    } else if (c == 'R' && src.substr(i, 2) == "R\"") {
      size_t open = src.find('(', i + 2);
      if (open == std::string_view::npos) break;
      std::string close = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
      size_t end = src.find(close, open + 1);
      if (end == std::string_view::npos) end = src.size();
      int at = line;
      std::string body(src.substr(open + 1, end - open - 1));
      for (char b : body) line += b == '\n';
      add(at, std::move(body));
      i = std::min(src.size(), end + close.size());
    } else if (c == '"') {
      int at = line;
      std::string body;
      ++i;
      while (i < src.size() && src[i] != '"' && src[i] != '\n') {
        if (src[i] == '\\' && i + 1 < src.size()) body += src[i++];
        body += src[i++];
      }
      ++i;
      add(at, std::move(body));
    } else if (c == '\'') {
      // A character literal, unless it is a digit separator (1'000).
      bool separator = i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1])) && i + 1 < src.size() &&
                       std::isxdigit(static_cast<unsigned char>(src[i + 1]));
      ++i;
      if (!separator) {
        while (i < src.size() && src[i] != '\'' && src[i] != '\n') i += src[i] == '\\' ? 2 : 1;
        ++i;
      }
      joinable = false;
    } else {
      // Prefixes of literals (u8"", L"", u8R"") stay joinable; anything else ends the run.
      bool prefix = (c == 'u' || c == 'U' || c == 'L' || c == '8') && i + 1 < src.size() &&
                    (src[i + 1] == '"' || src[i + 1] == 'R' || src[i + 1] == '8');
      if (!prefix) joinable = false;
      ++i;
    }
  }
  return out;
}

// True when the text has the shape of an SQL statement (or a piece of one): statement keywords
// in the capitals that the store's statements use, in the order a statement puts them.
inline bool LooksLikeSql(std::string_view text) {
  static const boost::regex shape(
      R"(-- name: \w+ :)"
      R"(|^\s*SELECT\s)"
      R"(|\bSELECT\s.*\bFROM\s)"
      R"(|\b(INSERT|REPLACE)(\s+OR\s+[A-Z]+)?\s+INTO\s)"
      R"(|\bUPDATE\s+\w+\s+SET\s)"
      R"(|\bDELETE\s+FROM\s)"
      R"(|\bFROM\s+\w+(\s+\w+)?\s+(WHERE|ORDER\s+BY|GROUP\s+BY|LIMIT|JOIN|LEFT\s+JOIN)\b)"
      R"(|\b(CREATE|DROP)(\s+UNIQUE|\s+VIRTUAL)?\s+(TABLE|INDEX|TRIGGER|VIEW)\b)"
      R"(|\bALTER\s+TABLE\s)"
      R"(|^\s*PRAGMA\s+\w+)"
      R"(|^\s*WITH(\s+RECURSIVE)?\s+\w+(\s*\([^)]*\))?\s+AS\s*\()"
      R"(|^\s*(SAVEPOINT|RELEASE)\s+\w+)"
      R"(|^\s*ROLLBACK(\s+TO\b|\s*;?\s*$))"
      R"(|^\s*(BEGIN|COMMIT)(\s+(IMMEDIATE|DEFERRED|EXCLUSIVE))?(\s+TRANSACTION)?\s*;?\s*$)");
  return boost::regex_search(text.begin(), text.end(), shape);
}

}  // namespace corvd::testing
