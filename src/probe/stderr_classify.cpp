// The verdict from what a failed server wrote on its standard error.
#include <boost/regex.hpp>
#include <set>

#include "base/strings.hpp"
#include "probe/diagnosis.hpp"

namespace corvd::probe {
namespace {

constexpr std::string_view kWrongPackage[] = {"MODULE_NOT_FOUND",  "Cannot find module",  "npm ERR! 404",
                                              "npm ERR! notarget", "cannot find package", "No module named",
                                              "Package not found"};

// A whole word of capitals, digits and underscores that names a credential.
const boost::regex& CredentialName() {
  static const boost::regex re(R"(\b([A-Z][A-Z0-9_]*(?:TOKEN|_KEY|SECRET|PASSWORD|_PASS|APIKEY)[A-Z0-9_]*)\b)",
                               boost::regex::perl);
  return re;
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
  try {
    for (boost::sregex_iterator it(text.begin(), text.end(), CredentialName()), end; it != end; ++it) {
      std::string name = (*it)[1].str();
      if (seen.insert(name).second) names.push_back(name);
    }
  } catch (const std::exception&) {
    names.clear();  // a pathological text: no names rather than a failure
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
