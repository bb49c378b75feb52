// OpenAI's chat-completion stream: tool calls arrive as fragments keyed by their index, the
// id and name usually in the first fragment and the arguments spread over the rest.
#include <map>

#include "llmproxy/shape.hpp"
#include "llmproxy/tool_use.hpp"

namespace corvd::llmproxy {

namespace {

struct Call {
  std::string id, name, args;
};

struct Fragment {
  int64_t index = 0;
  std::string id, name, args;
};

// The tool-call fragments of one chunk, or false when the chunk does not have the shape.
bool ReadChunk(const boost::json::object& o, std::vector<Fragment>& out) {
  const boost::json::array* choices = nullptr;
  if (!shape::Array(o, "choices", choices)) return false;
  for (const auto& c : *choices) {
    if (c.is_null()) continue;
    if (!c.is_object()) return false;
    const boost::json::object* delta = nullptr;
    const boost::json::array* calls = nullptr;
    if (!shape::Object(c.get_object(), "delta", delta) || !shape::Array(*delta, "tool_calls", calls)) return false;
    for (const auto& tc : *calls) {
      if (tc.is_null()) {
        out.push_back({});
        continue;
      }
      if (!tc.is_object()) return false;
      Fragment f;
      const boost::json::object* fn = nullptr;
      if (!shape::Int(tc.get_object(), "index", f.index) || !shape::Text(tc.get_object(), "id", f.id) ||
          !shape::Object(tc.get_object(), "function", fn) || !shape::Text(*fn, "name", f.name) ||
          !shape::Text(*fn, "arguments", f.args))
        return false;
      out.push_back(std::move(f));
    }
  }
  return true;
}

}  // namespace

ToolUseParse ParseOpenAIToolUse(std::string_view body) {
  std::map<int64_t, Call> calls;
  std::vector<int64_t> order;
  auto err = ForEachLine(body, [&](std::string_view line) {
    if (!line.starts_with("data: ")) return true;
    const auto payload = line.substr(6);
    if (payload == "[DONE]") return false;
    boost::json::object o;
    std::vector<Fragment> fragments;
    if (!shape::Root(payload, o) || !ReadChunk(o, fragments)) return true;
    for (auto& f : fragments) {
      auto [it, added] = calls.try_emplace(f.index);
      if (added) order.push_back(f.index);
      if (!f.id.empty()) it->second.id = f.id;
      if (!f.name.empty()) it->second.name = f.name;
      it->second.args += f.args;
    }
    return true;
  });
  ToolUseParse result;
  if (!err) {
    result.err = err;
    return result;
  }
  for (int64_t index : order) {
    const auto& c = calls[index];
    if (!c.id.empty()) result.blocks.push_back({c.id, c.name, c.args.empty() ? "{}" : c.args});
  }
  return result;
}

}  // namespace corvd::llmproxy
