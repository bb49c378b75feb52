// Anthropic's event stream: tool uses open with content_block_start, gather their argument
// fragments from input_json_delta events and are finished by content_block_stop.
#include <map>

#include "llmproxy/shape.hpp"
#include "llmproxy/tool_use.hpp"

namespace corvd::llmproxy {

namespace {

// A tool use between its start and its stop; args grows as fragments arrive.
struct OpenToolUse {
  std::string id, name, args;
};

void OnStart(const boost::json::object& o, std::map<int64_t, OpenToolUse>& open) {
  int64_t index = 0;
  const boost::json::object* block = nullptr;
  std::string type, id, name;
  if (!shape::Int(o, "index", index) || !shape::Object(o, "content_block", block)) return;
  if (!shape::Text(*block, "type", type) || !shape::Text(*block, "id", id) || !shape::Text(*block, "name", name))
    return;
  // A second start for an index replaces the entry, so its arguments begin empty again. Blocks of
  // other types are not entered, and their later events then find nothing under that index.
  if (type == "tool_use") open[index] = {id, name, ""};
}

void OnDelta(const boost::json::object& o, std::map<int64_t, OpenToolUse>& open) {
  int64_t index = 0;
  const boost::json::object* delta = nullptr;
  std::string type, fragment;
  if (!shape::Int(o, "index", index) || !shape::Object(o, "delta", delta)) return;
  if (!shape::Text(*delta, "type", type) || !shape::Text(*delta, "partial_json", fragment)) return;
  auto it = open.find(index);
  // Fragments are joined as plain text and not parsed, since one alone need not be valid JSON:
  // {"a": followed by 1} gives {"a":1}.
  if (type == "input_json_delta" && it != open.end()) it->second.args += fragment;
}

void OnStop(const boost::json::object& o, std::map<int64_t, OpenToolUse>& open, std::vector<ToolUseBlock>& out) {
  int64_t index = 0;
  if (!shape::Int(o, "index", index)) return;
  auto it = open.find(index);
  if (it == open.end() || it->second.id.empty()) return;
  // Blocks are handed out in the order they stop, not the order they start. A tool use that
  // received no argument text gets an empty object, so InputRaw is not left blank.
  out.push_back({it->second.id, it->second.name, it->second.args.empty() ? "{}" : it->second.args});
  // Once erased, a repeated stop for the index cannot hand out the same block twice.
  open.erase(it);
}

}  // namespace

ToolUseParse ParseAnthropicToolUse(std::string_view body) {
  ToolUseParse result;
  // Keyed by the block's index, so fragments of several blocks may interleave. Whatever is still
  // in here when the reading ends is not handed out.
  std::map<int64_t, OpenToolUse> open;
  std::string event;
  result.err = ForEachLine(body, [&](std::string_view line) {
    if (line.starts_with("event: ")) {
      // The name is kept for the data lines that follow, until a blank line clears it; a data line
      // that comes before its event line is therefore skipped.
      event = line.substr(7);
      return true;
    }
    if (line.empty()) {
      event.clear();
      return true;
    }
    if (!line.starts_with("data: ")) return true;
    const auto payload = line.substr(6);
    if (payload == "[DONE]") return false;
    boost::json::object o;
    if (event != "content_block_start" && event != "content_block_delta" && event != "content_block_stop") return true;
    // A payload that cannot be read costs only its own event; the reading goes on with the next
    // line.
    if (!shape::Root(payload, o)) return true;
    if (event == "content_block_start") OnStart(o, open);
    if (event == "content_block_delta") OnDelta(o, open);
    if (event == "content_block_stop") OnStop(o, open, result.blocks);
    return true;
  });
  return result;
}

}  // namespace corvd::llmproxy
