/*
 * Parses a JSON text in one pass into an array of nodes in reading order, and writes it back
 * compactly with sorted member names. A container's children follow it directly, and each node's
 * next index jumps over its subtree, so siblings are reached without pointers. Strings and numbers
 * are kept as offsets into the caller's text or the buffer of unescaped strings, so that text must
 * outlive the document. A refusal anywhere returns false all the way up and can leave partial
 * nodes or output behind, which the caller has to discard.
 */
#include "optimizer/flat_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace corvd::optimizer::flat {

namespace {

// Powers of ten a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough because four hex digits reach at most U+FFFF, and surrogates are refused
// before this is called. U+00E9, for example, becomes C3 A9.
void AppendRune(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

struct ParsedNumber {
  double value;
  bool integral;
};

// A number whose value is computed here exactly as the general parser computes it: a whole
// number of up to 18 digits is an integer there, converted to a float on use; one with a
// fraction or exponent, of up to 18 digits and a decimal exponent within 22, is the digits
// as an integer, then one multiplication or division by an exact power of ten. Reads the
// token at t[i] on, moving i past it; nullopt for any other number.
std::optional<ParsedNumber> ParseNumber(std::string_view t_, std::size_t& i_) {
  bool neg = false;
  if (i_ < t_.size() && t_[i_] == '-') {
    neg = true;
    ++i_;
  }
  if (i_ >= t_.size() || t_[i_] < '0' || t_[i_] > '9') return std::nullopt;
  std::uint64_t m = 0;
  int digits = 0;
  // A leading zero ends the whole part. In "01" the 1 stays unread, and the caller then refuses
  // the text because no comma, closing bracket or end follows. The zero is not counted as a digit
  // here.
  if (t_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
      m = m * 10 + static_cast<std::uint64_t>(t_[i_++] - '0');
      // The check comes after the 19th digit is added, which still fits: 19 digits stay below
      // 10^19, and 64 unsigned bits hold about 1.8 × 10^19.
      if (++digits > 18) return std::nullopt;
    }
  }
  int exp = 0;
  bool whole = true;
  if (i_ < t_.size() && t_[i_] == '.') {
    whole = false;
    ++i_;
    if (i_ >= t_.size() || t_[i_] < '0' || t_[i_] > '9') return std::nullopt;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
      m = m * 10 + static_cast<std::uint64_t>(t_[i_++] - '0');
      if (++digits > 18) return std::nullopt;
      --exp;
    }
  }
  if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
    whole = false;
    ++i_;
    bool eneg = false;
    if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) eneg = t_[i_++] == '-';
    if (i_ >= t_.size() || t_[i_] < '0' || t_[i_] > '9') return std::nullopt;
    int e = 0;
    int edigits = 0;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
      e = e * 10 + (t_[i_++] - '0');
      if (++edigits > 3) return std::nullopt;
    }
    // The written exponent is added to the shift from the fraction digits. "1.25e3" gives m = 125
    // and exp = -2 + 3 = 1, hence 125 * 10 = 1250.
    exp += eneg ? -e : e;
  }
  if (whole) {
    // "-0" is the integer 0 there.
    if (neg && m == 0) return std::nullopt;
    const auto v = static_cast<double>(m);
    // Beyond 2^53 the conversion to double may round, so the digits as written may no longer be
    // the value's own; such numbers are formatted from the double instead.
    return ParsedNumber{neg ? -v : v, m <= (std::uint64_t{1} << 53)};
  }
  if (exp < -22 || exp > 22) return std::nullopt;
  double x = static_cast<double>(m);
  if (neg) x = -x;
  return ParsedNumber{exp < 0 ? x / kExactPowers[-exp] : x * kExactPowers[exp], false};
}

}  // namespace

// A recursive descent parser over one cursor, i_. Each method starts on the first character of its
// item and, when it succeeds, leaves the cursor just past it; after false the cursor and the nodes
// are not usable.
class Reader {
 public:
  Reader(std::string_view text, Document& doc, std::size_t maxDepth) : t_(text), doc_(doc), maxDepth_(maxDepth) {}

  bool Run() {
    Space();
    if (!Value(0)) return false;
    Space();
    // Anything but blanks after the one root value refuses the text.
    return i_ == t_.size();
  }

 private:
  void Space() {
    while (i_ < t_.size() && IsSpace(t_[i_])) ++i_;
  }

  // Matches a prefix only. For "truex" this succeeds, and the x is refused by whoever expects a
  // separator or the end next.
  bool Literal(std::string_view word) {
    if (t_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }

  bool Value(std::size_t depth) {
    if (i_ >= t_.size()) return false;
    // The node is kept by index because parsing children grows the array and may move it. String
    // and Number add no nodes, so they can take a reference.
    const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    doc_.nodes_.emplace_back();
    switch (t_[i_]) {
      case '{':
        if (!Container(depth, true)) return false;
        break;
      case '[':
        if (!Container(depth, false)) return false;
        break;
      case '"':
        if (!String(doc_.nodes_[index])) return false;
        break;
      case 't':
        if (!Literal("true")) return false;
        doc_.nodes_[index].kind = Kind::True;
        break;
      case 'f':
        if (!Literal("false")) return false;
        doc_.nodes_[index].kind = Kind::False;
        break;
      case 'n':
        if (!Literal("null")) return false;
        doc_.nodes_[index].kind = Kind::Null;
        break;
      default:
        if (!Number(doc_.nodes_[index])) return false;
    }
    // Set only once the children are in place. "[1,[2],3]" makes nodes 0 to 4; the inner array is
    // node 2 with next = 4, the node of the 3, and the root's next is 5.
    doc_.nodes_[index].next = static_cast<std::uint32_t>(doc_.nodes_.size());
    return true;
  }

  // Relies on Value having just appended this container's node, so that it is the last one. The
  // depth limit counts open containers: with a limit of 2, "[[1]]" passes and "[[[1]]]" does not.
  bool Container(std::size_t depth, bool object) {
    // The general parser refuses nesting past its limit; that text takes its road.
    if (depth + 1 > maxDepth_) return false;
    const std::size_t self = doc_.nodes_.size() - 1;
    ++i_;
    Space();
    std::uint32_t count = 0;
    const char close = object ? '}' : ']';
    if (i_ < t_.size() && t_[i_] == close) {
      ++i_;
    } else {
      for (;;) {
        // A member's name gets a node of its own right before its value's node, while count rises
        // once per pair. SortedMembers depends on this layout.
        if (object) {
          if (i_ >= t_.size() || t_[i_] != '"') return false;
          doc_.nodes_.emplace_back();
          if (!String(doc_.nodes_.back())) return false;
          doc_.nodes_.back().next = static_cast<std::uint32_t>(doc_.nodes_.size());
          Space();
          if (i_ >= t_.size() || t_[i_] != ':') return false;
          ++i_;
          Space();
        }
        if (!Value(depth + 1)) return false;
        ++count;
        Space();
        if (i_ >= t_.size()) return false;
        if (t_[i_] == ',') {
          ++i_;
          // After a comma another item is required: in "[1,]" the bracket reaches Value, which
          // finds no number there and refuses.
          Space();
          continue;
        }
        if (t_[i_] != close) return false;
        ++i_;
        break;
      }
    }
    // Looked up only now, since a reference taken before the loop could dangle after the array
    // grew.
    Node& n = doc_.nodes_[self];
    n.kind = object ? Kind::Object : Kind::Array;
    n.count = count;
    return true;
  }

  bool String(Node& n) {
    n.kind = Kind::String;
    const std::size_t begin = ++i_;
    // The plain part: printable ASCII up to the closing quote or an escape.
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    if (i_ < t_.size() && t_[i_] == '"') {
      Place(n, begin, i_ - begin);
      ++i_;
      return true;
    }
    // Stays null until the first escape, so a string with non-ASCII characters but no escapes
    // still points into the source text and costs no copy.
    std::string* out = nullptr;
    std::size_t outBegin = 0;
    std::size_t copied = begin;  // raw bytes from here on not yet in out
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // Invalid UTF-8 is read as U+FFFD by the general parser: that text takes its road.
        const auto d = base::utf8::DecodeRune(t_, i_);
        if (d.rune == base::utf8::kRuneError && d.size == 1) return false;
        i_ += d.size;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (!out) {
        out = &doc_.unescaped_;
        outBegin = out->size();
      }
      // Copies the run of raw bytes before the escape. For ab\ncd this appends "ab", the switch
      // appends the line feed, and the "cd" follows after the loop.
      out->append(t_, copied, i_ - copied);
      if (i_ + 1 >= t_.size()) return false;
      const char e = t_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          if (i_ + 4 > t_.size()) return false;
          std::uint32_t r = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = Hex(t_[i_ + static_cast<std::size_t>(k)]);
            if (h < 0) return false;
            r = r * 16 + static_cast<std::uint32_t>(h);
          }
          // Surrogates, paired or not, take the general road.
          if (r >= 0xD800 && r <= 0xDFFF) return false;
          AppendRune(*out, r);
          i_ += 4;
          break;
        }
        default:
          return false;
      }
      copied = i_;
    }
    if (i_ >= t_.size()) return false;
    if (out) {
      out->append(t_, copied, i_ - copied);
      n.unescaped = true;
      n.offset = static_cast<std::uint32_t>(outBegin);
      n.length = static_cast<std::uint32_t>(out->size() - outBegin);
    } else {
      Place(n, begin, i_ - begin);
    }
    ++i_;
    return true;
  }

  static void Place(Node& n, std::size_t offset, std::size_t length) {
    n.offset = static_cast<std::uint32_t>(offset);
    n.length = static_cast<std::uint32_t>(length);
  }

  // Keeps the token and the integral flag but drops the value; Document::Number parses the token
  // again when the value is needed.
  bool Number(Node& n) {
    n.kind = Kind::Number;
    const std::size_t begin = i_;
    const auto parsed = ParseNumber(t_, i_);
    if (!parsed) return false;
    Place(n, begin, i_ - begin);
    n.integral = parsed->integral;
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  Document& doc_;
  std::size_t maxDepth_;
};

std::optional<Document> Document::Read(std::string_view text, std::size_t maxDepth) {
  Document doc;
  if (!ReadInto(text, doc, maxDepth)) return std::nullopt;
  return doc;
}

// Clearing keeps the buffers' capacity for reuse. Earlier nodes and views into the unescaped
// strings are invalid from here on, and after false the document holds only part of the text.
bool Document::ReadInto(std::string_view text, Document& doc, std::size_t maxDepth) {
  doc.text_ = text;
  doc.nodes_.clear();
  doc.unescaped_.clear();
  // About one node per twelve bytes in typical results; growth stays amortised either way.
  doc.nodes_.reserve(text.size() / 12 + 4);
  Reader r(text, doc, maxDepth);
  return r.Run();
}

bool Document::SortedMembers(std::uint32_t object, std::vector<Member>& out) const {
  out.clear();
  const Node& o = nodes_[object];
  out.reserve(o.count);
  std::uint32_t k = object + 1;
  for (std::uint32_t m = 0; m < o.count; ++m) {
    out.push_back({Text(nodes_[k]), k + 1});
    // The value sits at k + 1, and its next index is the following member's name, however deep the
    // value is.
    k = nodes_[k + 1].next;
  }
  std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  for (std::size_t m = 1; m < out.size(); ++m)
    if (out[m].name == out[m - 1].name) return false;
  return true;
}

double Document::Number(const Node& n) const {
  std::size_t i = 0;
  const auto parsed = ParseNumber(Text(n), i);
  // A token the Reader accepted parses the same way again, so the 0 is for nodes that hold no
  // number.
  return parsed ? parsed->value : 0;
}

void AppendNumber(const Document& doc, const Node& n, std::string& out) {
  if (n.integral) {
    // A whole number of at most 2^53 is its own shortest form.
    out += doc.Text(n);
    return;
  }
  out += base::json::FormatDouble(doc.Number(n));
}

namespace {

// False and the number 0 are values, not empty.
bool IsEmpty(const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      return true;
    case Kind::String:
      return n.length == 0;
    case Kind::Object:
    case Kind::Array:
      return n.count == 0;
    default:
      return false;
  }
}

}  // namespace

// Emptiness is judged on the members as read, not after stripping: {"a":{"b":null}} becomes
// {"a":{}}. Only object members are dropped; array elements stay, nulls included, so positions do
// not shift.
bool AppendSortedJSON(const Document& doc, std::uint32_t i, std::string& out, bool stripEmpty, Scratch& scratch,
                      std::size_t depth) {
  const Node& n = doc.At(i);
  switch (n.kind) {
    case Kind::Object: {
      // Arrays also raise the depth, so an object never shares a list with one that encloses it.
      // Siblings can share one because each is finished before the next begins.
      if (!doc.SortedMembers(i, scratch.At(depth))) return false;
      out += '{';
      bool first = true;
      // Deeper objects fill the lists of deeper depths (which may move this one: it is indexed
      // afresh each time).
      for (std::size_t m = 0; m < scratch.members[depth].size(); ++m) {
        const auto member = scratch.members[depth][m];
        if (stripEmpty && IsEmpty(doc.At(member.value))) continue;
        // The flag is needed because skipped members would make the loop index put a comma in
        // front of the first one written.
        if (!first) out += ',';
        first = false;
        base::json::AppendQuoted(out, member.name);
        out += ':';
        if (!AppendSortedJSON(doc, member.value, out, stripEmpty, scratch, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    case Kind::Array: {
      out += '[';
      std::uint32_t k = Document::FirstChild(i);
      for (std::uint32_t e = 0; e < n.count; ++e) {
        if (e) out += ',';
        if (!AppendSortedJSON(doc, k, out, stripEmpty, scratch, depth + 1)) return false;
        k = doc.At(k).next;
      }
      out += ']';
      return true;
    }
    case Kind::String:
      base::json::AppendQuoted(out, doc.Text(n));
      return true;
    case Kind::Number:
      AppendNumber(doc, n, out);
      return true;
    case Kind::Null:
      out += "null";
      return true;
    case Kind::True:
      out += "true";
      return true;
    case Kind::False:
      out += "false";
      return true;
  }
  return false;
}

}  // namespace corvd::optimizer::flat
