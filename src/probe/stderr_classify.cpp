// The verdict from what a failed server wrote on its standard error.
#include <re2/re2.h>

#include <set>

#include "base/strings.hpp"
#include "probe/diagnosis.hpp"

namespace corvd::probe {
namespace {

constexpr std::string_view kWrongPackage[] = {"MODULE_NOT_FOUND",  "Cannot find module",  "npm ERR! 404",
                                              "npm ERR! notarget", "cannot find package", "No module named",
                                              "Package not found"};

// A whole word of capitals, digits and underscores that names a credential. RE2 runs in linear
// time on any standard error a server writes; each byte counts as one character (Latin-1), so
// invalid UTF-8 there is read like any other non-word byte.
const re2::RE2& CredentialName() {
  static const re2::RE2* re = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(R"(\b([A-Z][A-Z0-9_]*(?:TOKEN|_KEY|SECRET|PASSWORD|_PASS|APIKEY)[A-Z0-9_]*)\b)", o);
  }();
  return *re;
}

}  // namespace

std::string firstLines(std::string_view text, int n) {
  auto lines = base::SplitN(base::TrimSpace(text), "\n", n + 1);
  if (static_cast<int>(lines.size()) > n) lines.resize(static_cast<std::size_t>(n));
  return base::Join(lines, "\n");
}

DiagnosisResult classifyStderr(std::string_view stderrText, const std::optional<base::Error>& err) {
  std::string errText = err ? err->Message() : "";
  std::string text = std::string(stderrText) + "\n" + errText;
  for (auto phrase : kWrongPackage) {
    if (base::Contains(text, phrase)) {
      return {
          "wrong_package", "Package not found. Check that the package name is correct.", firstLines(stderrText), {}};
    }
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  // Every match from left to right; each search starts where the last match ended, with the
  // text before it still seen by "\b".
  const re2::StringPiece all(text.data(), text.size());
  re2::StringPiece m[2];
  for (std::size_t pos = 0;
       pos <= text.size() && CredentialName().Match(all, pos, text.size(), re2::RE2::UNANCHORED, m, 2);) {
    std::string name(m[1].data(), m[1].size());
    if (seen.insert(name).second) names.push_back(name);
    auto end = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
    pos = m[0].empty() ? end + 1 : end;
  }
  if (!names.empty()) {
    return {"missing_credentials", "Missing credentials: " + base::Join(names, ", ") + ". Configure them in the Vault.",
            firstLines(stderrText), names};
  }
  if (base::TrimSpace(stderrText).empty()) {
    return {"unknown", "Probe failed with an unexpected error.", errText, {}};
  }
  return {"process_crash", "Process exited with an error. See the error detail below.", firstLines(stderrText), {}};
}

}  // namespace corvd::probe
