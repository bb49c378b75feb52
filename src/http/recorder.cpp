/*
 * Keeps a reply in memory: the first status given stands, and a Write or Flush before one settles
 * it at 200.
 */
#include "http/response_writer.hpp"

namespace corvd::http {

void ResponseRecorder::WriteHeader(int s) {
  if (status == 0) status = s;
}

base::Status ResponseRecorder::Write(std::string_view data) {
  if (status == 0) status = 200;
  body.append(data);
  return {};
}

base::Status ResponseRecorder::Flush() {
  if (status == 0) status = 200;
  ++flushes;
  return {};
}

}  // namespace corvd::http
