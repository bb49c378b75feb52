#pragma once
// Moving a server's plaintext credentials into the vault: the configuration scan finds them,
// each is stored by the one vault write of a server's credential (StoreServerCredential in
// secrets/derived_name.hpp: a name that never overwrites another value), and the launch data
// gets references in their place. Registration, protection and the gateway's start-up all move
// credentials through this one function.
//
// The failure rule: a server's credentials move together or not at all. The first credential
// that cannot be stored under the name its reference names (every name variant holds another
// value, the vault write fails, or a changed name has no sure place in the launch data) stops
// the move, and the caller keeps the launch data as it was: no reference ever names a secret
// that is missing or holds another server's value. Secrets stored before the stop stay; a
// later move claims them again (a variant that holds the same value is reused), so trying
// again is safe.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::secrets {
class SecretStore;
}

namespace corvd::scanner {

struct MovedCredential {
  std::string derived;  // the name the scan derived
  std::string name;     // the name it is stored under (another when derived holds another value)
};

struct MovedLaunch {
  std::vector<std::string> args;           // with references in place of the credentials
  std::map<std::string, std::string> env;  // the same
  std::vector<MovedCredential> moved;      // in the scan's order; empty when nothing was found
  // Each changed argument or environment value: its old text -> its text with the reference.
  std::map<std::string, std::string> replaced;
};

struct MoveFailure {
  std::string secretName;  // the name it was to be stored under
  base::Error cause;
};

std::expected<MovedLaunch, MoveFailure> MoveCredentialsToVault(const base::Context& ctx, secrets::SecretStore& vault,
                                                               std::string_view serverName,
                                                               const std::vector<std::string>& args,
                                                               const std::map<std::string, std::string>& env);

// A remote server's request headers, moved the same way: a header counts when its name is an
// authorization header or looks like a credential's, or its credential looks like one. The
// credential is the value after its scheme ("Bearer <token>": the token) or the whole value,
// and the reference takes its place ("Bearer $CORVD_SECRET:<name>"). A value that holds a
// reference already is left alone. The same failure rule holds.
struct MovedHeaders {
  std::map<std::string, std::string> headers;  // with references in place of the credentials
  std::vector<MovedCredential> moved;
  std::map<std::string, std::string> replaced;  // each changed value: old text -> new text
};
std::expected<MovedHeaders, MoveFailure> MoveHeaderCredentialsToVault(
    const base::Context& ctx, secrets::SecretStore& vault, std::string_view serverName,
    const std::map<std::string, std::string>& headers);

}  // namespace corvd::scanner
