/*
 * Masks credentials in launch arguments and URLs and leaves the rest readable. Arguments are taken
 * in order, and the first rule that fits decides: a vault reference stays, a credential flag's
 * value is masked, a URL goes through the URL rule, other text through the scanner's expressions.
 * The URL rule masks the password and credential query values by their position, then runs the
 * same expressions over the rebuilt text.
 */
#include "server/api/export_redact.hpp"

#include <cctype>

#include "base/strings.hpp"
#include "scanner/patterns.hpp"
#include "scanner/scanner.hpp"

namespace corvd::server {

namespace {

// A reference names a secret without holding it, so it may stay readable. Either prefix counts,
// wherever it stands in the text.
bool IsVaultRef(std::string_view v) {
  return v.find("$CORVD_SECRET:") != std::string_view::npos || v.find("$QUILLMERE_SECRET:") != std::string_view::npos;
}

// Every match of the scanner's expressions. The entropy guess is left out (it would take paths
// and package names too), and so is the connection string: its credential is the URL's
// password, which the URL rule takes alone.
std::string RedactPatterns(std::string text) {
  for (const auto& p : scanner::BuiltinPatterns()) {
    if (p.EntropyOnly || !p.Regex || p.Type == "DB_CONNECTION_STRING") continue;
    // Replacements build on each other: a later pattern sees the masks of earlier ones.
    if (scanner::Matches(p, text)) text = scanner::ReplaceAll(p, text, kRedacted);
  }
  return text;
}

// "--flag=value" whose flag names a credential, as the vault move finds them.
bool IsCredentialFlagValue(std::string_view arg) {
  auto scan = scanner::ScanConfig("", {std::string(arg)}, {});
  return !scan.extracted.empty() && !IsVaultRef(scan.extracted.front().Value);
}

// "--api-key" with its value in the next argument.
bool IsBareCredentialFlag(std::string_view arg) {
  if (!arg.starts_with('-') || arg.find('=') != std::string_view::npos) return false;
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  return !arg.empty() && scanner::IsCredentialKey(arg);
}

// For the tests only; callers write out the original spelling. A percent sign without two hex
// digits after it is kept, so stoi never meets text it would throw on.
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
  // The <= gives a trailing '&' its empty last pair: for "a=1&" the second pass starts at 4, the
  // size, and writes the '&' back.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    std::size_t eq = pair.find('=');
    if (start > 0) out.push_back('&');
    if (eq != std::string_view::npos && eq + 1 < pair.size() && !IsVaultRef(PercentDecode(pair.substr(eq + 1))) &&
        scanner::IsCredentialKey(PercentDecode(pair.substr(0, eq)))) {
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
  // The last '@' ends the userinfo, so a password with a raw '@' is masked whole: "u:p@q@h" splits
  // into "u:p@q" and "@h". Without a scheme no userinfo is looked for.
  std::size_t at = scheme == std::string_view::npos ? std::string_view::npos : authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo.size() &&
        !IsVaultRef(PercentDecode(userinfo.substr(colon + 1)))) {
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
    // The fragment is cut off first, so an '&' or '=' in it is not read as part of the query.
    std::size_t hash = rest.find('#', q);
    if (hash == std::string_view::npos) hash = rest.size();
    out.append(rest.substr(0, q + 1));
    out.append(RedactQuery(rest.substr(q + 1, hash - q - 1)));
    out.append(rest.substr(hash));
  }
  return RedactPatterns(std::move(out));
}

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsVaultRef(arg)) {
      out.push_back(arg);
    } else if (IsCredentialFlagValue(arg)) {
      // Keeps the flag up to its '='. Without one, npos + 1 wraps to 0 and the whole argument is
      // replaced.
      out.push_back(arg.substr(0, arg.find('=') + 1) + std::string(kRedacted));
    } else if (i > 0 && !arg.starts_with('-') && IsBareCredentialFlag(args[i - 1])) {
      out.emplace_back(kRedacted);
    } else if (arg.find("://") != std::string::npos) {
      out.push_back(RedactURL(arg));
    } else {
      out.push_back(RedactPatterns(arg));
    }
  }
  return out;
}

}  // namespace corvd::server
