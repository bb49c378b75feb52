/*
 * Parses version texts and orders the results. ParseVersion cuts from the right, first build
 * metadata, then pre-release, and requires exactly three numbers in what remains: "1.4.0-rc.1+b7"
 * gives build {b7}, pre {rc, 1} and 1, 4, 0. Compare relies on those checked fields and uses one
 * identifier comparison for both lists.
 */
#include "desktop/update/semver.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace corvd::desktop::update {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

base::Result<uint64_t> Number(std::string_view part, std::string_view whole, std::string_view what) {
  if (!AllDigits(part)) return base::Failf("invalid {} number in version {}", what, base::Quote(whole));
  if (part.size() > 1 && part[0] == '0')
    return base::Failf("invalid leading zero in {} version number {}", what, base::Quote(whole));
  // The largest 19-digit number is below 2^64 (about 1.8e19), so stoull cannot throw for being out
  // of range.
  if (part.size() > 19) return base::Failf("{} version number is too large in {}", what, base::Quote(whole));
  return std::stoull(std::string(part));
}

int CompareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = AllDigits(a[i]), nb = AllDigits(b[i]);
    if (na && nb) {
      // Comparing digit strings by length and then as text avoids converting them, so their size
      // has no limit: "9" ranks below "10". ParseVersion refuses leading zeros in pre-release
      // identifiers, so there the longer one is the larger.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the shorter list is lower: {alpha} comes before {alpha, 1}.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

base::Result<Version> ParseVersion(std::string_view text) {
  if (text.empty()) return base::Fail("empty string, expected a semver version");
  Version v;
  std::string_view core = text;
  // The '+' is looked for first because build metadata may contain '-': "1.0.0+a-b" has no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto& id : base::Split(core.substr(plus + 1), ".")) {
      if (!ValidIdentifier(id)) return base::Failf("invalid build metadata in version {}", base::Quote(text));
      v.build.push_back(id);
    }
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto& id : base::Split(core.substr(dash + 1), ".")) {
      if (!ValidIdentifier(id) || (AllDigits(id) && id.size() > 1 && id[0] == '0'))
        return base::Failf("invalid pre-release identifier in version {}", base::Quote(text));
      v.pre.push_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = base::Split(core, ".");
  if (parts.size() != 3) return base::Failf("expected major.minor.patch in version {}", base::Quote(text));
  auto major = Number(parts[0], text, "major");
  if (!major) return std::unexpected(major.error());
  auto minor = Number(parts[1], text, "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = Number(parts[2], text, "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Needed before the list comparison, which would rank the empty list lower and put 1.0.0 below
  // 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = CompareIdentifiers(a.pre, b.pre); c != 0) return c;
  // Here an empty list does rank lower, so 1.0.0 comes before 1.0.0+1.
  return CompareIdentifiers(a.build, b.build);
}

}  // namespace corvd::desktop::update
