#pragma once
// Tests on the wording of errors and the random identifiers that REST handlers share.
#include <string>

#include "base/error.hpp"

namespace corvd::server {

// True when the error's text contains "not found" (as written): the services word a
// missing record that way ("registry: server \"x\" not found"). The store's own no-rows
// error does not, on purpose: handlers test it by its kind.
bool isNotFoundError(const base::Error& err);
// True when the error's text, in lower case, contains "unique constraint" (the store's
// "UNIQUE constraint failed: table.column").
bool isUniqueConstraintError(const base::Error& err);

// The same tests on an outcome: no error gives false.
template <class T>
bool isNotFoundError(const base::Result<T>& r) {
  return !r && isNotFoundError(r.error());
}
template <class T>
bool isUniqueConstraintError(const base::Result<T>& r) {
  return !r && isUniqueConstraintError(r.error());
}

// A random version 4 identifier in the lower-case 8-4-4-4-12 form. It cannot fail: the
// process stops when the system has no random bytes to give.
std::string newUUID();

}  // namespace corvd::server
