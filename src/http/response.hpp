#pragma once
// A complete HTTP response: what a client receives and what an accept hook answers with.
#include <string>

#include "http/headers.hpp"

namespace corvd::http {

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The standard reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace corvd::http
