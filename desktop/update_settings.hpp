#pragma once
// The update client's settings. Endpoint, key and an extra CA file are compiled in; only a test
// build (CORVENDAL_TEST_BUILD) takes them from the environment.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace corvd::desktop {

struct UpdateSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;       // base64 of a minisign public-key file
  std::string extraCAFile;  // PEM authorities trusted beside the system's ("" for none)
  std::string currentVersion = "1.0.0";
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundleType = "deb";
  std::size_t maxPackageBytes = std::size_t{512} << 20;
  std::chrono::seconds stallTimeout{60};
};

UpdateSettings BuiltinUpdateSettings();

}  // namespace corvd::desktop
