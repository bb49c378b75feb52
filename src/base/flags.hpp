#pragma once
// Command-line flags in the style the system's commands accept: one or two leading dashes,
// "-name=value" or "-name value" for non-booleans, booleans take a value only with "=",
// parsing stops at the first argument that is not a flag, "-h"/"-help" asks for the usage.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvd::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  bool& Bool(const std::string& name, bool def, const std::string& usage);
  int64_t& Int(const std::string& name, int64_t def, const std::string& usage);
  // An integer that names a TCP port: a value outside 0-65535 is a parse error naming the flag,
  // never a port taken modulo 65536.
  int64_t& Port(const std::string& name, int64_t def, const std::string& usage);
  std::string& String(const std::string& name, const std::string& def, const std::string& usage);
  std::chrono::milliseconds& Duration(const std::string& name, std::chrono::milliseconds def, const std::string& usage);
  // A repeatable flag: each occurrence appends its value.
  std::vector<std::string>& List(const std::string& name, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name). On Error, ErrorText() holds the message.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& ErrorText() const { return error_; }
  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  bool WasSet(const std::string& name) const;

  // "Usage of <name>:" followed by each flag, its kind and usage text.
  std::string Usage() const;
  // The flag lines of Usage, without its first line.
  std::string Defaults() const;
  // Prints the error (if any) and the usage to standard error; returns the exit status
  // the system's commands use: 0 for help, 2 for a parse error.
  int Report(Outcome outcome) const;

 private:
  enum class Kind { Bool, Int, String, Duration, List };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;
    bool* b = nullptr;
    int64_t* i = nullptr;
    bool port = false;  // Int only: the value must lie in 0-65535
    std::string* s = nullptr;
    std::chrono::milliseconds* d = nullptr;
    std::vector<std::string>* l = nullptr;
    bool set = false;
  };
  Flag& Add(const std::string& name, Kind kind, const std::string& usage, std::string defText);
  Outcome Fail(std::string msg);
  bool SetValue(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  // Storage with stable addresses for the values handed out.
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<std::chrono::milliseconds>> durations_;
  std::vector<std::unique_ptr<std::vector<std::string>>> lists_;
  std::vector<std::string> rest_;
  std::string error_;
};

// Go's ParseBool spellings: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// Go-style durations: "300ms", "1.5s", "2m", "1h30m".
Result<std::chrono::milliseconds> ParseDuration(std::string_view s);

}  // namespace corvd::base
