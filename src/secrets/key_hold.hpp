#pragma once
// A process that keeps the master key in memory holds the key file for as long as it does
// (a shared lock on "<key file>.lock"); the key is replaced only under the exclusive lock,
// which no such process may hold meanwhile. So no process goes on sealing secrets under a key
// that the file no longer names.
#include <string>

#include "base/error.hpp"

namespace corvd::secrets {

class KeyHold {
 public:
  KeyHold() = default;
  ~KeyHold();
  KeyHold(KeyHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  KeyHold& operator=(KeyHold&& other) noexcept;
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;

  bool Held() const { return fd_ >= 0; }

  // Shared, for the life of a process that loads the key: waits while the key is being
  // replaced, so the key loaded afterwards is the new one.
  static base::Result<KeyHold> Share(const std::string& keyPath);
  // Exclusive, for replacing the key: fails at once (kind Busy) while any other
  // process holds the key.
  static base::Result<KeyHold> Alone(const std::string& keyPath);

 private:
  explicit KeyHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvd::secrets
