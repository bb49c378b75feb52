/*
 * Classifies errors by searching their message text, so rewording a message elsewhere can change
 * what these tests return; newUUID forwards to base.
 */
#include "server/helpers.hpp"

#include "base/strings.hpp"
#include "base/uuid.hpp"

namespace corvd::server {

bool isNotFoundError(const base::Error& err) {
  return base::Contains(err.Message(), "not found");
}

bool isUniqueConstraintError(const base::Error& err) {
  return base::Contains(base::ToLower(err.Message()), "unique constraint");
}

std::string newUUID() {
  return base::NewUUIDv4();
}

}  // namespace corvd::server
