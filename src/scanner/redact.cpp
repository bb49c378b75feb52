/*
 * Masks credential values in argument lists, URLs, free text and JSON, and leaves vault references
 * readable. RedactArguments parses the JSON and walks the tree in place; plain strings go to
 * RedactText, and arrays made up only of strings go to RedactArgs. Both of those hand text
 * containing "://" to RedactURL, which splits it into parts and masks by position and name. Text
 * that no name-based rule has decided ends in RedactPatternsIn, the pass over the pattern table.
 * The functions keep no state of their own between calls.
 */
#include "scanner/redact.hpp"

#include <boost/json.hpp>
#include <cctype>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "scanner/patterns.hpp"
#include "scanner/scanner.hpp"
#include "secrets/store.hpp"

namespace corvd::scanner {

namespace {

using secrets::IsValueRef;

// An argument that is a reference: whole, or the value of "--flag=<reference>".
bool IsReferenceArg(std::string_view arg) {
  if (IsValueRef(arg)) return true;
  if (!arg.starts_with("--")) return false;
  auto eq = arg.find('=');
  return eq != std::string_view::npos && IsValueRef(arg.substr(eq + 1));
}

// Every match of the scanner's expressions. The entropy guess is left out (it would take paths
// and package names too), and so is the connection string: its credential is the URL's
// password, which the URL rule takes alone.
std::string RedactPatternsIn(std::string text) {
  // Each expression runs over the output of the one before, so table order matters where matches
  // could overlap. Matches is asked first so that text without a match is not rebuilt.
  for (const auto& p : BuiltinPatterns()) {
    if (p.EntropyOnly || !p.Regex || p.Type == "DB_CONNECTION_STRING") continue;
    if (Matches(p, text)) text = ReplaceAll(p, text, kRedacted);
  }
  return text;
}

// "--flag=value" whose flag names a credential, as the vault move finds them.
bool IsCredentialFlagValue(std::string_view arg) {
  auto scan = ScanConfig("", {std::string(arg)}, {});
  return !scan.extracted.empty() && !IsValueRef(scan.extracted.front().Value);
}

// "--api-key" with its value in the next argument.
bool IsBareCredentialFlag(std::string_view arg) {
  // With an "=" the value sits in the same argument, which IsCredentialFlagValue judges instead.
  if (!arg.starts_with('-') || arg.find('=') != std::string_view::npos) return false;
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  // A lone "-" or "--" is empty once its dashes are gone and names nothing.
  return !arg.empty() && IsCredentialKey(arg);
}

// Decodes only for comparison; callers write the original, still encoded text. "%41" gives "A" and
// "+" a space, while a "%" without two hex digits after it stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

std::string RedactQuery(std::string_view query) {
  std::string out;
  // The "<=" gives a trailing "&" its last, empty pair: for "a=1&" start reaches 4, the size, and
  // the "&" is written back. The next start is 5, which ends the loop.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    std::size_t eq = pair.find('=');
    if (start > 0) out.push_back('&');
    // Name and value are decoded first, so an escaped credential name or reference is still
    // recognised. An empty value has nothing to mask.
    if (eq != std::string_view::npos && eq + 1 < pair.size() && !IsValueRef(PercentDecode(pair.substr(eq + 1))) &&
        IsCredentialKey(PercentDecode(pair.substr(0, eq)))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  std::size_t scheme = url.find("://");
  std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", hostStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(hostStart, authorityEnd - hostStart);
  out.append(url.substr(0, hostStart));
  std::size_t at = scheme == std::string_view::npos ? std::string_view::npos : authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo.size() &&
        !IsValueRef(PercentDecode(userinfo.substr(colon + 1)))) {
      out.append(userinfo.substr(0, colon + 1));
      out.append(kRedacted);
    } else {
      out.append(userinfo);
    }
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  std::string_view rest = url.substr(authorityEnd);
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
  } else {
    // The fragment is cut off first so that it does not become part of the last query value.
    std::size_t hash = rest.find('#', q);
    if (hash == std::string_view::npos) hash = rest.size();
    out.append(rest.substr(0, q + 1));
    out.append(RedactQuery(rest.substr(q + 1, hash - q - 1)));
    out.append(rest.substr(hash));
  }
  // Runs over the rebuilt URL, so host, path and fragment are covered too.
  return RedactPatternsIn(std::move(out));
}

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Must come first: a reference after a bare credential flag would otherwise be masked by the
    // rules below.
    if (IsReferenceArg(arg)) {
      out.push_back(arg);
    } else if (IsCredentialFlagValue(arg)) {
      out.push_back(arg.substr(0, arg.find('=') + 1) + std::string(kRedacted));
    } else if (i > 0 && !arg.starts_with('-') && IsBareCredentialFlag(args[i - 1])) {
      out.emplace_back(kRedacted);
    } else if (arg.find("://") != std::string::npos) {
      out.push_back(RedactURL(arg));
    } else {
      out.push_back(RedactPatternsIn(arg));
    }
  }
  return out;
}

std::string RedactText(std::string_view text) {
  if (IsValueRef(text)) return std::string(text);
  if (text.find("://") != std::string_view::npos) return RedactURL(text);
  return RedactPatternsIn(std::string(text));
}

namespace {

// Masks v in place; true when anything changed.
bool RedactValue(boost::json::value& v, bool credentialKey, int depth) {
  // RedactArguments parses with the same limit of 64, so deeper nesting fails there before it
  // could get here.
  if (depth > 64) return false;
  switch (v.kind()) {
    case boost::json::kind::string: {
      std::string_view text = v.get_string();
      if (text.empty() || IsValueRef(text)) return false;
      std::string masked = credentialKey ? std::string(kRedacted) : RedactText(text);
      // A value that already reads "[REDACTED]" counts as unchanged.
      if (masked == text) return false;
      v = masked;
      return true;
    }
    case boost::json::kind::object: {
      bool changed = false;
      // "|=" evaluates its right side every time, so members after the first change are still
      // masked; "||" would skip them.
      for (auto& kv : v.get_object()) changed |= RedactValue(kv.value(), IsCredentialKey(kv.key()), depth + 1);
      return changed;
    }
    case boost::json::kind::array: {
      auto& a = v.get_array();
      bool allText = !a.empty();
      for (const auto& e : a) allText = allText && e.is_string();
      if (allText) {
        // A command line: the flag rules see each value with the flag before it.
        std::vector<std::string> items;
        for (const auto& e : a) items.emplace_back(e.get_string());
        auto masked = RedactArgs(items);
        // Under a credential's name each item is masked whole, whatever RedactArgs made of it,
        // except references.
        if (credentialKey)
          for (auto& m : masked)
            if (!IsValueRef(m)) m = kRedacted;
        bool changed = false;
        for (std::size_t i = 0; i < a.size(); ++i)
          if (masked[i] != items[i]) {
            a[i] = masked[i];
            changed = true;
          }
        return changed;
      }
      bool changed = false;
      // A mixed array passes its own name's verdict down, so under a credential name both items of
      // [1234, "x"] are masked.
      for (auto& e : a) changed |= RedactValue(e, credentialKey, depth + 1);
      return changed;
    }
    case boost::json::kind::null:
    case boost::json::kind::bool_:
      return false;
    default:
      // A number under a credential's name (a PIN, a numeric token) is a credential too.
      if (!credentialKey) return false;
      // The member changes from a number to a string.
      v = kRedacted;
      return true;
  }
}

}  // namespace

std::string RedactArguments(std::string_view jsonText) {
  if (jsonText.empty()) return std::string(jsonText);
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(jsonText, ec, {}, opts);
  // Nesting beyond max_depth is a parse error as well and is masked as free text.
  if (ec) return RedactText(jsonText);
  // Returning the input rather than serialising v again keeps its spacing and number spelling.
  if (!RedactValue(v, false, 0)) return std::string(jsonText);
  return base::json::Marshal(v);
}

}  // namespace corvd::scanner
