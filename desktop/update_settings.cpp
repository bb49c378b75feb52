#include "desktop/update_settings.hpp"

#include <cstdlib>

namespace corvd::desktop {
namespace {

// The release key's public half (minisign, Ed25519), as base64 of the key file.
constexpr const char* kReleasePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODc4RDNGNTFCNzcxMDFCQgpSV1M3QVhHM1VUK05oOVgrcCt5aXRoT0N1Zzh6"
    "MDViVkFDN2xyMUIxdGdkSkpPMWFDa0F2bFJNNQo=";
constexpr const char* kReleaseEndpoint = "https://downloads.corvendal.dev/releases/latest.json";

}  // namespace

UpdateSettings BuiltinUpdateSettings() {
  UpdateSettings s;
  s.endpoints = {kReleaseEndpoint};
  s.pubkey = kReleasePubkey;
#ifdef CORVENDAL_TEST_BUILD
  // Only the test build points the updater at a local release fake.
  if (const char* v = std::getenv("CORVENDAL_TEST_UPDATE_ENDPOINT")) s.endpoints = {v};
  if (const char* v = std::getenv("CORVENDAL_TEST_UPDATE_PUBKEY")) s.pubkey = v;
  if (const char* v = std::getenv("CORVENDAL_TEST_UPDATE_CA_FILE")) s.extraCAFile = v;
#endif
  return s;
}

}  // namespace corvd::desktop
