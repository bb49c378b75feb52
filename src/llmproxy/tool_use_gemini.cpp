// Gemini's answers: one JSON object per line, possibly as the elements of a JSON array written
// one per line. Function calls carry no id, so each gets a fresh one.
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "llmproxy/raw_args.hpp"
#include "llmproxy/shape.hpp"
#include "llmproxy/tool_use.hpp"

namespace corvd::llmproxy {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Call {
  std::string name;
  std::string args;
};

// The function calls of one answer object, or false when it does not have the shape.
bool ReadCalls(const boost::json::object& o, std::vector<Call>& out) {
  const boost::json::array* candidates = nullptr;
  if (!shape::Array(o, "candidates", candidates)) return false;
  for (const auto& c : *candidates) {
    if (c.is_null()) continue;
    if (!c.is_object()) return false;
    const boost::json::object* content = nullptr;
    const boost::json::array* parts = nullptr;
    if (!shape::Object(c.get_object(), "content", content) || !shape::Array(*content, "parts", parts)) return false;
    for (const auto& p : *parts) {
      if (p.is_null()) continue;
      if (!p.is_object()) return false;
      const auto* fc = p.get_object().if_contains("functionCall");
      if (!fc || fc->is_null()) continue;
      if (!fc->is_object()) return false;
      Call call;
      if (!shape::Text(fc->get_object(), "name", call.name)) return false;
      const auto* args = fc->get_object().if_contains("args");
      // A JSON null argument value reads as absent, as a raw-message field does.
      if (args && !args->is_null()) call.args = base::json::Marshal(*args);
      out.push_back(std::move(call));
    }
  }
  return true;
}

}  // namespace

ToolUseParse ParseGeminiToolUse(std::string_view body) {
  ToolUseParse result;
  result.err = ForEachLine(body, [&](std::string_view raw) {
    auto line = Trim(raw);
    if (line.empty() || line == "[" || line == "]" || line == ",") return true;
    if (line.ends_with(',')) line.remove_suffix(1);
    boost::json::object o;
    std::vector<Call> calls;
    if (!shape::Root(line, o) || !ReadCalls(o, calls)) return true;
    // The arguments as received, byte for byte, when the text can be matched to the calls.
    auto rawArgs = GeminiRawArgs(line);
    const bool useRaw = rawArgs && rawArgs->size() == calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      std::string args = useRaw ? (*rawArgs)[i] : calls[i].args;
      result.blocks.push_back({base::NewUUIDv4(), calls[i].name, args.empty() ? "{}" : args});
    }
    return true;
  });
  return result;
}

}  // namespace corvd::llmproxy
