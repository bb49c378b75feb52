#pragma once
// Reads newline-delimited messages from a file descriptor, with a bound on the line length
// and a Context that interrupts the wait.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::mcp {

class LineReader {
 public:
  enum class Outcome { Line, TooLong, End, Canceled, Failed };

  LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n" (and a "\r" before it). TooLong when a line passed the
  // bound: it is skipped up to its end, so the next call reads the line after it.
  Outcome Next(const base::Context& ctx, std::string& line);
  // The errno text after Failed.
  const std::string& ErrorText() const { return error_; }

 private:
  // Waits until fd is readable or ctx is done; false when ctx ended.
  bool WaitReadable(const base::Context& ctx);

  struct EventFd;
  int fd_;
  std::shared_ptr<EventFd> efd_;  // shared with the wake-up callbacks, which may outlive a wait
  std::size_t maxLine_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool skipping_ = false;
  bool eof_ = false;
  std::string error_;
};

// Writes all of data to fd, retrying short writes; false when the peer went away.
bool WriteAll(int fd, std::string_view data);

}  // namespace corvd::mcp
