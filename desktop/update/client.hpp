#pragma once
// The update client: asks the release server for the newest release, applies the version rule,
// downloads the package and checks its minisign signature. Texts of failures are what the page sees.
#include <optional>
#include <string>

#include "base/error.hpp"
#include "desktop/update_settings.hpp"

namespace corvd::desktop::update {

struct AvailableUpdate {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
  std::string pubDate;
};

// Reads one manifest (already parsed as JSON text) and chooses its download; the JSON reader's texts
// on failure. Exposed for the tests.
base::Result<AvailableUpdate> ReadManifest(std::string_view json, const UpdateSettings& settings);

// nullopt when no newer release exists (or an endpoint answered 204).
base::Result<std::optional<AvailableUpdate>> Check(const UpdateSettings& settings);

// The verified package's bytes. At most settings.maxPackageBytes; a transfer that stalls for
// settings.stallTimeout fails.
base::Result<std::string> Download(const UpdateSettings& settings, const AvailableUpdate& update);

// Writes a verified package to a private temporary file (".deb") and returns its path; fails with
// "invalid updater binary format" when the bytes are not a Debian package.
base::Result<std::string> WritePackage(const std::string& bytes);

}  // namespace corvd::desktop::update
