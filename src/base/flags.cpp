/*
 * Parses command-line flags into typed values that the caller holds by reference. Each defining
 * method stores a default and records the flag by name through Add; Parse then looks names up, and
 * SetValue converts the text and writes through the stored pointer. Flags must therefore be
 * defined before Parse runs. A failure leaves its message in error_, which Report prints with the
 * usage; on success rest_ holds the arguments after the flags.
 */
#include "base/flags.hpp"

#include <charconv>
#include <cstdio>

namespace corvd::base {

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail("invalid syntax");
}

// Adds up pairs of number and unit: "1h30m" is 3600000 + 30 * 60000 = 5400000 ms. A sign is taken
// only at the front and covers the whole sum.
Result<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  if (s == "0") return std::chrono::milliseconds(0);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail("invalid duration");
  double totalMs = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return Fail("invalid duration");
    double num = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + i, num);
    // A second point, as in "1.2.3", stops from_chars early and is refused here.
    if (ec != std::errc() || p != s.data() + i) return Fail("invalid duration");
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double mult;
    if (unit == "ns")
      mult = 1e-6;
    else if (unit == "us" || unit == "µs")
      mult = 1e-3;
    else if (unit == "ms")
      mult = 1;
    else if (unit == "s")
      mult = 1000;
    else if (unit == "m")
      mult = 60000;
    else if (unit == "h")
      mult = 3600000;
    else
      return Fail(unit.empty() ? "missing unit in duration" : "unknown unit in duration");
    totalMs += num * mult;
  }
  // The cast drops any fraction of a millisecond, so "1500us" gives 1 ms.
  auto ms = std::chrono::milliseconds(static_cast<int64_t>(totalMs));
  return neg ? -ms : ms;
}

FlagSet::Flag& FlagSet::Add(const std::string& name, Kind kind, const std::string& usage, std::string defText) {
  Flag f;
  f.kind = kind;
  f.usage = usage;
  f.defText = std::move(defText);
  // Defining a name again replaces the entry; the reference returned for the earlier definition
  // stays valid but no longer follows Parse.
  return flags_[name] = f;
}

bool& FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  // The value has its own heap object, so the reference and the pointer in the flag still hold
  // when bools_ grows.
  bools_.push_back(std::make_unique<bool>(def));
  Add(name, Kind::Bool, usage, def ? "true" : "false").b = bools_.back().get();
  return *bools_.back();
}

int64_t& FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  ints_.push_back(std::make_unique<int64_t>(def));
  Add(name, Kind::Int, usage, std::to_string(def)).i = ints_.back().get();
  return *ints_.back();
}

int64_t& FlagSet::Port(const std::string& name, int64_t def, const std::string& usage) {
  int64_t& value = Int(name, def, usage);
  // SetValue checks the range of parsed values; def is taken as given.
  flags_[name].port = true;
  return value;
}

std::string& FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  strings_.push_back(std::make_unique<std::string>(def));
  Add(name, Kind::String, usage, def).s = strings_.back().get();
  return *strings_.back();
}

std::chrono::milliseconds& FlagSet::Duration(const std::string& name, std::chrono::milliseconds def,
                                             const std::string& usage) {
  durations_.push_back(std::make_unique<std::chrono::milliseconds>(def));
  Add(name, Kind::Duration, usage, std::to_string(def.count()) + "ms").d = durations_.back().get();
  return *durations_.back();
}

std::vector<std::string>& FlagSet::List(const std::string& name, const std::string& usage) {
  lists_.push_back(std::make_unique<std::vector<std::string>>());
  Add(name, Kind::List, usage, "").l = lists_.back().get();
  return *lists_.back();
}

// Inside FlagSet this hides the free function Fail; it stores the message and returns the outcome
// for Parse to pass on.
FlagSet::Outcome FlagSet::Fail(std::string msg) {
  error_ = std::move(msg);
  return Outcome::Error;
}

// Each conversion is checked before anything is stored, so a refused text leaves the old value and
// the set mark unchanged.
bool FlagSet::SetValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::Bool: {
      auto v = ParseBool(value);
      if (!v) {
        error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return false;
      }
      *f.b = *v;
      break;
    }
    case Kind::Int: {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || p != value.data() + value.size()) {
        error_ = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
        return false;
      }
      if (f.port && (n < 0 || n > 65535)) {
        error_ = "invalid value \"" + value + "\" for flag -" + name + ": port out of range (0-65535)";
        return false;
      }
      *f.i = n;
      break;
    }
    case Kind::String:
      *f.s = value;
      break;
    case Kind::List:
      // A list gains one entry for each use of the flag; the other kinds keep the last value.
      f.l->push_back(value);
      break;
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d) {
        error_ = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
        return false;
      }
      *f.d = *d;
      break;
    }
  }
  f.set = true;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  // Just the message and the leftover arguments are reset; values and set marks from an earlier
  // Parse remain.
  error_.clear();
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first word that is not a flag ends parsing, and so does a lone "-"; either stays in the
    // leftover arguments.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so "-a=b=c" gives a the value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a program may define its own h or help.
      if (name == "h" || name == "help") return Outcome::Help;
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A Bool never takes the next argument: "-v false" sets v to true and ends the flags at
    // "false", so turning it off needs "-v=false".
    if (f.kind == Kind::Bool) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      // The next argument is taken even when it begins with a dash, so "-n -5" works for an Int.
      value = args[++i];
    }
    if (!SetValue(name, f, value)) return Outcome::Error;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

bool FlagSet::WasSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::Usage() const {
  return "Usage of " + name_ + ":\n" + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    switch (f.kind) {
      case Kind::Bool:
        break;
      case Kind::Int:
        out += " int";
        break;
      case Kind::String:
        out += " string";
        break;
      case Kind::Duration:
        out += " duration";
        break;
      case Kind::List:
        out += " value";
        break;
    }
    out += "\n    \t" + f.usage;
    bool zero = f.defText.empty() || f.defText == "false" || f.defText == "0" || f.defText == "0ms";
    if (!zero) out += f.kind == Kind::String ? " (default \"" + f.defText + "\")" : " (default " + f.defText + ")";
    out += "\n";
  }
  return out;
}

int FlagSet::Report(Outcome outcome) const {
  if (outcome == Outcome::Error) std::fprintf(stderr, "%s\n", error_.c_str());
  std::fputs(Usage().c_str(), stderr);
  // Help gives 0 and any other outcome 2; the usage goes to stderr either way.
  return outcome == Outcome::Help ? 0 : 2;
}

}  // namespace corvd::base
