#pragma once
// A client or project MCP file as its text, edited in place: a change to one member rewrites
// only that member's bytes. Comments, key order, layout, inline arrays, escapes and the final
// newline of everything else stay as the file has them; a new member is laid out like its
// neighbours (json_render.hpp). After every edit the text is read again and checked to hold
// exactly what was asked, so a file is never written with anything else.
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "configwriter/json_text.hpp"

namespace corvd::configwriter {

// Where and how a member is written, when not as usual.
struct MemberPlacement {
  std::optional<std::string> after;   // a new member goes right after this one ("": first), when it is there
  std::optional<std::string> layout;  // the value follows this text's layout, not the old value's
  bool htmlEscapes = false;           // the layout's escapes
  bool asciiOnly = false;
  std::string escapes;               // with layout: the escapes of its strings, one by one (string_escapes.hpp)
  std::optional<std::string> colon;  // a new member's separator between its name and value, as it was
  // Into an empty object: what stood before its name and after its value when it was the object's
  // only member (a trailing comma, comments, spacing).
  std::optional<std::pair<std::string, std::string>> alone;
};

class Document {
 public:
  // The text as its client reads it (commentsAllowed: JSON with comments and trailing commas).
  // The top level must be an object or null (null reads as an empty object); errors read
  // "json: ...".
  static base::Result<Document> Parse(std::string text, bool commentsAllowed);

  const std::string& Text() const { return text_; }
  // The top-level object (empty for null).
  const boost::json::object& Root() const;
  // The object at the member path; nullptr when a member on the way is missing or no object.
  const boost::json::object* ObjectAt(const std::vector<std::string>& path) const;
  // The text of the value at path + name as the file writes it; nullopt when missing.
  std::optional<std::string> RawAt(const std::vector<std::string>& path, const std::string& name) const;

  // path[0]...[name] = value. Objects are made on the way (a member that is not an object is
  // replaced by one). An existing member keeps its place and value's layout follows the old
  // value's; a new member goes last, spaced like its neighbours.
  base::Status Set(const std::vector<std::string>& path, const std::string& name, const boost::json::value& value,
                   const MemberPlacement& place = {});
  // What stands between path...[name]'s name and its value (": "); nullopt when missing or when
  // it holds a comment.
  std::optional<std::string> ColonAt(const std::vector<std::string>& path, const std::string& name) const;
  // The name of the member before path...[name] ("" when it is the first); nullopt when missing.
  std::optional<std::string> PrecedingMember(const std::vector<std::string>& path, const std::string& name) const;
  // What stands before path...[name]'s name and after its value inside its object when it is the
  // only member there (": {\n  "a": 1,\n}" gives "\n  " and ",\n"); nullopt otherwise.
  std::optional<std::pair<std::string, std::string>> AloneFrame(const std::vector<std::string>& path,
                                                                const std::string& name) const;
  // Takes path...[name] out (every member of that name); false when there is none.
  base::Result<bool> Remove(const std::vector<std::string>& path, const std::string& name);

 private:
  Document() = default;
  base::Status Reparse();
  void Splice(std::size_t begin, std::size_t end, std::string_view with);
  // Takes member i of c out with the space and comments before it (blanked_ is then stale).
  void CutMember(const ContainerSpan& c, std::size_t i);
  // The member path...[name] as it stands in the text; nullopt when missing.
  std::optional<MemberSpan> MemberAt(const std::vector<std::string>& path, const std::string& name) const;
  // The position of the object at path in the blanked text; npos when missing.
  std::size_t FindObject(const std::vector<std::string>& path, std::size_t* depthReached) const;

  std::string text_, blanked_;
  boost::json::value root_;
  bool comments_ = false;
};

// The writer's own byte form of a whole new document: two-space indentation, members in their
// order, no final newline, nothing escaped that need not be.
std::string EncodeDocument(const boost::json::value& doc);

// JSON text as a client file holds it inside a string (a shim entry's CORVD_ORIG_ARGS): compact,
// nothing escaped that need not be. Text that is no JSON is returned as it is.
std::string PlainJSONText(std::string_view json);

// Decodes a client file as a JSON object (commentsAllowed: as Document::Parse). The literal
// null reads as an empty object; another top level is an error.
base::Result<boost::json::object> DecodeDocument(std::string_view content, bool commentsAllowed = false);

}  // namespace corvd::configwriter
