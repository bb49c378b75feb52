#include "configwriter/document.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "configwriter/json_render.hpp"
#include "configwriter/json_text.hpp"
#include "configwriter/string_escapes.hpp"
#include "discovery/client_json.hpp"

namespace corvd::configwriter {
namespace {

bool IsPlainColon(std::string_view sep) {
  const auto colon = sep.find(':');
  return colon != std::string_view::npos && sep.find_first_not_of(" \t\r\n", colon + 1) == std::string_view::npos &&
         sep.substr(0, colon).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

base::Result<boost::json::value> RootOf(std::string_view blanked) {
  auto v = discovery::ParseClientJSON(blanked);
  if (!v) return std::unexpected(v.error());
  if (!v->is_null() && !v->is_object())
    return base::Failf("json: cannot unmarshal {} into an object", base::json::KindName(*v));
  return v;
}

// {path[from]: {...: {name: value}}}, or value itself when the path is used up.
boost::json::value Nest(const std::vector<std::string>& path, std::size_t from, const std::string& name,
                        const boost::json::value& value) {
  boost::json::object inner;
  inner[name] = value;
  boost::json::value out = std::move(inner);
  for (std::size_t i = path.size(); i > from; --i) {
    boost::json::object o;
    o[path[i - 1]] = std::move(out);
    out = std::move(o);
  }
  return out;
}

double AsDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Equal as a reader sees them: numbers by value (1 and 1.0 alike).
bool SameJSON(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return a == b || AsDouble(a) == AsDouble(b);
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const auto* other = y.if_contains(m.key());
      if (other == nullptr || !SameJSON(m.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!SameJSON(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

base::Result<Document> Document::Parse(std::string text, bool commentsAllowed) {
  Document d;
  d.text_ = std::move(text);
  d.comments_ = commentsAllowed;
  if (auto st = d.Reparse(); !st) return std::unexpected(st.error());
  return d;
}

base::Status Document::Reparse() {
  auto blanked = discovery::BlankComments(text_, comments_);
  if (!blanked) return std::unexpected(blanked.error());
  auto root = RootOf(*blanked);
  if (!root) return std::unexpected(root.error());
  blanked_ = std::move(*blanked);
  root_ = std::move(*root);
  return {};
}

const boost::json::object& Document::Root() const {
  static const boost::json::object kEmpty;
  return root_.is_object() ? root_.get_object() : kEmpty;
}

const boost::json::object* Document::ObjectAt(const std::vector<std::string>& path) const {
  const boost::json::object* cur = &Root();
  for (const auto& key : path) {
    const auto* v = cur->if_contains(key);
    if (v == nullptr || !v->is_object()) return nullptr;
    cur = &v->get_object();
  }
  return cur;
}

std::size_t Document::FindObject(const std::vector<std::string>& path, std::size_t* depthReached) const {
  std::size_t pos = SkipSpace(blanked_, 0);
  if (depthReached) *depthReached = 0;
  if (!root_.is_object()) return std::string::npos;
  for (const auto& key : path) {
    const ContainerSpan c = ScanContainer(blanked_, pos);
    const MemberSpan* m = c.Find(key);
    if (m == nullptr || blanked_[m->valueBegin] != '{') return std::string::npos;
    pos = m->valueBegin;
    if (depthReached) ++*depthReached;
  }
  return pos;
}

std::optional<MemberSpan> Document::MemberAt(const std::vector<std::string>& path, const std::string& name) const {
  const std::size_t pos = FindObject(path, nullptr);
  if (pos == std::string::npos) return std::nullopt;
  const ContainerSpan c = ScanContainer(blanked_, pos);
  const MemberSpan* m = c.Find(name);
  if (m == nullptr) return std::nullopt;
  return *m;
}

std::optional<std::string> Document::RawAt(const std::vector<std::string>& path, const std::string& name) const {
  auto m = MemberAt(path, name);
  if (!m) return std::nullopt;
  return text_.substr(m->valueBegin, m->valueEnd - m->valueBegin);
}

std::optional<std::string> Document::ColonAt(const std::vector<std::string>& path, const std::string& name) const {
  auto m = MemberAt(path, name);
  if (!m) return std::nullopt;
  return MemberColon(text_, blanked_, *m);
}

void Document::Splice(std::size_t begin, std::size_t end, std::string_view with) {
  text_.replace(begin, end - begin, with);
}

std::optional<std::string> Document::PrecedingMember(const std::vector<std::string>& path,
                                                     const std::string& name) const {
  const std::size_t pos = FindObject(path, nullptr);
  if (pos == std::string::npos) return std::nullopt;
  const ContainerSpan c = ScanContainer(blanked_, pos);
  const MemberSpan* m = c.Find(name);
  if (m == nullptr) return std::nullopt;
  return m == c.members.data() ? std::string() : (m - 1)->key;
}

std::optional<std::pair<std::string, std::string>> Document::AloneFrame(const std::vector<std::string>& path,
                                                                        const std::string& name) const {
  const std::size_t pos = FindObject(path, nullptr);
  if (pos == std::string::npos) return std::nullopt;
  const ContainerSpan c = ScanContainer(blanked_, pos);
  if (c.members.size() != 1 || c.members[0].key != name) return std::nullopt;
  const MemberSpan& m = c.members[0];
  return std::pair{text_.substr(c.open + 1, m.keyBegin - c.open - 1), text_.substr(m.valueEnd, c.close - m.valueEnd)};
}

base::Status Document::Set(const std::vector<std::string>& path, const std::string& name,
                           const boost::json::value& value, const MemberPlacement& place) {
  // A name written twice (readers differ on which one counts) is left once, the last one.
  for (;;) {
    const std::size_t pos = FindObject(path, nullptr);
    if (pos == std::string::npos) break;
    const ContainerSpan c = ScanContainer(blanked_, pos);
    if (std::count_if(c.members.begin(), c.members.end(), [&](const MemberSpan& m) { return m.key == name; }) < 2)
      break;
    std::size_t first = 0;
    while (c.members[first].key != name) ++first;
    CutMember(c, first);
    if (auto st = Reparse(); !st) return base::WrapFail("configwriter: edit of " + name, st.error());
  }
  JsonStyle st = StyleOf(text_, blanked_);
  // A given layout is followed where the value goes (a new member's or the old one's place).
  std::optional<std::string> layoutBlanked;
  if (place.layout) {
    if (auto b = discovery::BlankComments(*place.layout, true); b && b->size() == place.layout->size())
      layoutBlanked = std::move(*b);
  }
  auto render = [&](const boost::json::value& v, std::string_view oldText, std::string_view oldBlanked,
                    const std::string& indent, bool oneLine) {
    if (layoutBlanked) {
      JsonStyle like = st;
      like.htmlEscapes = place.htmlEscapes;
      like.asciiOnly = place.asciiOnly;
      return WithEscapes(RenderLike(v, *place.layout, *layoutBlanked, like, indent), place.escapes);
    }
    if (!oldText.empty()) return RenderLike(v, oldText, oldBlanked, st, indent);
    return RenderValue(v, st, indent, oneLine);
  };
  if (!root_.is_object()) {
    text_ = RenderValue(Nest(path, 0, name, value), st, "");
  } else {
    // Down the path as far as it goes; what is missing is written as one new member.
    std::size_t pos = SkipSpace(blanked_, 0);
    std::size_t depth = 0;
    const MemberSpan* target = nullptr;
    ContainerSpan c = ScanContainer(blanked_, pos);
    std::string key = path.empty() ? name : path[0];
    for (;;) {
      const MemberSpan* m = c.Find(key);
      const bool last = depth == path.size();
      if (m == nullptr || last || blanked_[m->valueBegin] != '{') {
        target = m;
        break;
      }
      pos = m->valueBegin;
      c = ScanContainer(blanked_, pos);
      ++depth;
      key = depth == path.size() ? name : path[depth];
    }
    const bool atName = depth == path.size();
    const boost::json::value here = atName ? value : Nest(path, depth + 1, name, value);
    if (!atName) layoutBlanked.reset();
    // A member given back is separated from its name as it was (a kept separator that is not
    // plain space around one colon is not used).
    const bool keptColon = atName && place.colon && IsPlainColon(*place.colon);
    auto colonLike = [&](const MemberSpan& model) {
      return keptColon ? *place.colon : NewMemberColon(text_, blanked_, model, st);
    };
    if (target != nullptr) {
      // In place: the old value's layout is followed.
      const std::size_t vb = target->valueBegin, ve = target->valueEnd;
      Splice(vb, ve,
             render(here, std::string_view(text_).substr(vb, ve - vb), std::string_view(blanked_).substr(vb, ve - vb),
                    LineIndent(text_, target->keyBegin), false));
    } else if (c.members.empty() && place.alone && atName) {
      // Back as the object's only member, framed as it was.
      const std::string indent = IndentAfter(place.alone->first, LineIndent(text_, c.open));
      std::string object = "{" + place.alone->first;
      AppendJsonString(object, key, st);
      object += (keptColon ? *place.colon : st.colon) +
                render(here, {}, {}, indent, place.alone->first.find('\n') == std::string::npos) + place.alone->second +
                "}";
      Splice(c.open, c.close + 1, object);
    } else if (c.members.empty()) {
      const std::string indent = LineIndent(text_, c.open), inner = indent + st.indent;
      std::string object = "{" + st.newline + inner;
      AppendJsonString(object, key, st);
      object += (keptColon ? *place.colon : st.colon) + render(here, {}, {}, inner, false) + st.newline + indent + "}";
      Splice(c.open, c.close + 1, object);
    } else if (place.after && place.after->empty() && atName) {
      // The first member again: before the one that is first now, spaced as members are.
      std::string member;
      AppendJsonString(member, key, st);
      member += colonLike(c.members[0]);
      const std::string lead = NewMemberLead(text_, blanked_, c, 0, st);
      member += render(here, {}, {}, IndentAfter(lead, LineIndent(text_, c.members[0].keyBegin)),
                       lead.find('\n') == std::string::npos);
      Splice(c.members[0].keyBegin, c.members[0].keyBegin, member + "," + lead);
    } else {
      // A new member, spaced like the one it follows.
      std::size_t i = c.members.size() - 1;
      if (place.after && atName)
        for (std::size_t k = 0; k < c.members.size(); ++k)
          if (c.members[k].key == *place.after) i = k;
      const MemberSpan& model = c.members[i];
      const std::string lead = NewMemberLead(text_, blanked_, c, i, st);
      const bool oneLine = lead.find('\n') == std::string::npos;
      const std::string indent = IndentAfter(lead, LineIndent(text_, model.keyBegin));
      std::string member = lead;
      AppendJsonString(member, key, st);
      member += colonLike(model);
      member += render(here, {}, {}, indent, oneLine);
      const std::size_t trailing =
          i + 1 == c.members.size() ? TrailingComma(text_, model.valueEnd, c.close) : std::string::npos;
      if (trailing != std::string::npos) {
        Splice(trailing + 1, trailing + 1, member + ",");
      } else {
        Splice(model.valueEnd, model.valueEnd, "," + member);
      }
    }
  }
  if (auto st2 = Reparse(); !st2) return base::WrapFail("configwriter: edit of " + name, st2.error());
  const boost::json::object* obj = ObjectAt(path);
  const boost::json::value* got = obj ? obj->if_contains(name) : nullptr;
  if (got == nullptr || !SameJSON(*got, value))
    return base::Fail("configwriter: edit of " + name + ": the file would not hold what was written");
  return {};
}

void Document::CutMember(const ContainerSpan& c, std::size_t i) {
  const MemberSpan& m = c.members[i];
  if (c.members.size() == 1) {
    Splice(c.open + 1, c.close, "");
  } else if (i == 0 && text_.compare(c.LeadBegin(1), c.members[1].keyBegin - c.LeadBegin(1), blanked_, c.LeadBegin(1),
                                     c.members[1].keyBegin - c.LeadBegin(1)) == 0) {
    // The next member takes the first one's place, spaced as it was after the bracket.
    const std::string space(SpaceTail(text_, blanked_, c.LeadBegin(0), m.keyBegin));
    Splice(c.LeadBegin(0), c.members[1].keyBegin, space);
  } else if (i + 1 < c.members.size()) {
    Splice(c.LeadBegin(i), c.LeadBegin(i + 1), "");
  } else {
    Splice(c.members[i - 1].valueEnd, m.valueEnd, "");
  }
}

base::Result<bool> Document::Remove(const std::vector<std::string>& path, const std::string& name) {
  bool removed = false;
  for (;;) {
    const std::size_t pos = FindObject(path, nullptr);
    if (pos == std::string::npos) break;
    const ContainerSpan c = ScanContainer(blanked_, pos);
    const MemberSpan* m = c.Find(name);
    if (m == nullptr) break;
    CutMember(c, static_cast<std::size_t>(m - c.members.data()));
    removed = true;
    if (auto st = Reparse(); !st) return base::WrapFail("configwriter: removal of " + name, st.error());
  }
  if (const auto* obj = ObjectAt(path); obj && obj->contains(name))
    return base::Fail("configwriter: removal of " + name + ": the file would still hold it");
  return removed;
}

std::string EncodeDocument(const boost::json::value& doc) {
  return RenderValue(doc, JsonStyle{}, "");
}

std::string PlainJSONText(std::string_view json) {
  auto v = base::json::Parse(json, {.maxBytes = json.size() + 1, .maxDepth = 64});
  if (!v) return std::string(json);
  JsonStyle compact;
  compact.colon = ":";
  compact.between = ",";
  return RenderValue(*v, compact, "", true);
}

base::Result<boost::json::object> DecodeDocument(std::string_view content, bool commentsAllowed) {
  auto blanked = discovery::BlankComments(content, commentsAllowed);
  if (!blanked) return std::unexpected(blanked.error());
  auto v = RootOf(*blanked);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return boost::json::object();
  return std::move(v->get_object());
}

}  // namespace corvd::configwriter
