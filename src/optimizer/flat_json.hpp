#pragma once
// A JSON text read into one flat array of nodes, for the result shaping steps that read a text
// once and write it again (null stripping, the compact encoding). It is built without a node
// allocation each and reads numbers and strings as the store's parser does, but only for texts
// whose reading is plain: valid UTF-8, no escape of a UTF-16 surrogate, numbers whose value it
// computes exactly as that parser does, no repeated member name. For any other text Read says
// so, and the caller takes the general parser's road; what is written is the same either way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::optimizer::flat {

enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

// Twenty bytes a node: a large text's nodes stay few cache lines.
struct Node {
  Kind kind = Kind::Null;
  bool integral = false;     // a number written as a whole number of at most 2^53
  bool unescaped = false;    // the text lies in the document's buffer of unescaped strings
  std::uint32_t count = 0;   // elements, or members (an object's members are name, value pairs)
  std::uint32_t next = 0;    // the index after this node's subtree
  std::uint32_t offset = 0;  // a string's value or a number's token: where it lies
  std::uint32_t length = 0;
};

// The largest text whose document a thread keeps for its next one (its nodes take about twice
// the text's size).
inline constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

class Document {
 public:
  // nullopt when the text is not plain in the sense above (or is no JSON at all).
  static std::optional<Document> Read(std::string_view text, std::size_t maxDepth = 1000);
  // The same into doc, whose buffers are reused (a thread's shaping steps keep one document, so
  // that a large text's nodes do not cost fresh pages every time); false where Read gives nullopt.
  static bool ReadInto(std::string_view text, Document& doc, std::size_t maxDepth = 1000);

  const Node& At(std::uint32_t i) const { return nodes_[i]; }
  // A string's value (unescaped), or a number's token.
  std::string_view Text(const Node& n) const {
    return std::string_view(n.unescaped ? unescaped_ : text_).substr(n.offset, n.length);
  }
  // A number's value as the general parser's value converts to a 64-bit float.
  double Number(const Node& n) const;
  std::uint32_t Root() const { return 0; }
  // The first child of a container (its first element, or its first member's name).
  static std::uint32_t FirstChild(std::uint32_t i) { return i + 1; }

  // An object's members sorted by name: (name, value index). False when a name repeats (the
  // general parser's object keeps one of them; the caller takes its road).
  struct Member {
    std::string_view name;
    std::uint32_t value;
  };
  bool SortedMembers(std::uint32_t object, std::vector<Member>& out) const;

 private:
  std::string_view text_;
  std::vector<Node> nodes_;
  std::string unescaped_;  // strings that held escapes, unescaped, one after another
  friend class Reader;
};

// Lists reused from one object to the next, one per depth.
struct Scratch {
  std::vector<std::vector<Document::Member>> members;
  std::vector<Document::Member>& At(std::size_t depth) {
    if (members.size() <= depth) members.resize(depth + 1);
    return members[depth];
  }
};

// AppendSortedJSON of the node (compact, members in byte order of their names, numbers as
// 64-bit floats), with StripNullEmpty first when stripEmpty; false when an object repeats a name.
bool AppendSortedJSON(const Document& doc, std::uint32_t i, std::string& out, bool stripEmpty, Scratch& scratch,
                      std::size_t depth = 0);

// A number as the general parser's value converts to a 64-bit float, in the shortest form
// base::json writes it.
void AppendNumber(const Document& doc, const Node& n, std::string& out);

}  // namespace corvd::optimizer::flat
