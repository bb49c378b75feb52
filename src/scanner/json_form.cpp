// The texts a scan reads: the text items plain, and the result's compact JSON form.
#include "scanner/json_form.hpp"

#include "base/json.hpp"

namespace corvd::scanner::detail {
namespace {

void AppendCompactJson(std::string& out, const boost::json::value& v);

// Marshal's compact form, written straight into out: objects and arrays are walked here, and
// every string and scalar is written by the system's one JSON writer.
void AppendCompactJson(std::string& out, const boost::json::object& o) {
  out += '{';
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, kv.key());
    out += ':';
    AppendCompactJson(out, kv.value());
  }
  out += '}';
}

void AppendCompactJson(std::string& out, const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    AppendCompactJson(out, *o);
  } else if (const auto* a = v.if_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ',';
      first = false;
      AppendCompactJson(out, e);
    }
    out += ']';
  } else if (const auto* str = v.if_string()) {
    base::json::AppendQuoted(out, *str);
  } else {
    out += base::json::Marshal(v);
  }
}

// A text item's text in the JSON form with its inner words left out: the part up to and with the
// first unescaped white space, then the part from the last one on (the whole text when it has
// none). The words left out lie between white space on both sides.
void AppendTextEdges(std::string& out, std::string_view s) {
  const JsonWordEdges e = jsonWordEdges(s);
  if (!e.hasSpace) {
    base::json::AppendQuoted(out, s);
    return;
  }
  base::json::AppendQuoted(out, s.substr(0, e.firstEnd));
  out.pop_back();  // its closing quote
  const std::size_t open = out.size();
  base::json::AppendQuoted(out, s.substr(e.lastStart));
  out.erase(open, 1);  // and the second part's opening one
}

}  // namespace

const boost::json::string* textOf(const boost::json::value& item) {
  const auto* o = item.if_object();
  if (!o) return nullptr;
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "text") return nullptr;
  const auto* text = o->if_contains("text");
  return text && text->is_string() ? &text->get_string() : nullptr;
}

std::string extractText(const mcp::CallToolResult* result) {
  if (!result) return {};
  std::size_t textBytes = 0;
  for (const auto& item : result->Content()) {
    if (const auto* t = textOf(item)) textBytes += t->size() + 1;
  }
  std::string out;
  // Room for the texts plain and in the JSON form even if every byte needs a six-byte escape
  // there, so a large result is built in place, never copied to a larger buffer: pages that are
  // reserved but not written cost nothing.
  out.reserve(7 * textBytes + 4096);
  for (const auto& item : result->Content()) {
    if (const auto* t = textOf(item)) {
      out.append(t->data(), t->size());
      out.push_back('\n');
    }
  }
  AppendCompactJson(out, result->Json());
  return out;
}

std::string jsonFormEdges(const mcp::CallToolResult& result) {
  std::string out;
  const boost::json::array* content = nullptr;
  if (const auto* v = result.Json().if_contains("content"); v && v->is_array()) content = &v->get_array();
  out += '{';
  bool first = true;
  for (const auto& kv : result.Json()) {
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, kv.key());
    out += ':';
    if (!content || kv.value().if_array() != content) {
      AppendCompactJson(out, kv.value());
      continue;
    }
    out += '[';
    bool firstItem = true;
    for (const auto& item : *content) {
      if (!firstItem) out += ',';
      firstItem = false;
      const boost::json::string* text = textOf(item);
      if (!text) {
        AppendCompactJson(out, item);
        continue;
      }
      out += '{';
      bool firstMember = true;
      for (const auto& m : item.get_object()) {
        if (!firstMember) out += ',';
        firstMember = false;
        base::json::AppendQuoted(out, m.key());
        out += ':';
        if (m.value().if_string() == text) {
          AppendTextEdges(out, std::string_view(text->data(), text->size()));
        } else {
          AppendCompactJson(out, m.value());
        }
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace corvd::scanner::detail
