#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "llmproxy/provider.hpp"

namespace corvd::llmproxy {
namespace {

struct Case {
  const char* name;
  const Provider& provider;
  std::string body;
  // id (or "*" for a fresh UUID), name, arguments, per block
  std::vector<std::array<std::string, 3>> want;
  bool wantErr = false;
};

const AnthropicAdapter kAnthropic;
const OpenAIAdapter kOpenAI;
const GeminiAdapter kGemini;

std::string LongLine() {
  return "data: " + std::string(70000, 'x') + "\n";
}

const std::string kAnthropicThreeFragments =
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\","
    "\"name\":\"Read\",\"input\":{}}}\n\n"
    "event: content_block_delta\n"
    "data: {\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"pa\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"th\\\": \"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"a.txt\\\"}\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"index\":1}\n\n";

const std::string kAnthropicNoDelta =
    "event: content_block_start\r\n"
    "data: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_2\",\"name\":\"Bash\"}}\r\n\r\n"
    "event: content_block_stop\r\n"
    "data: {\"index\":0}\r\n";

const std::string kAnthropicIgnored =
    // a data line after an empty line has no event name
    "event: content_block_start\n\n"
    "data: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"x\",\"name\":\"Bash\"}}\n"
    "event: content_block_stop\n"
    "data: {\"index\":0}\n\n"
    // a text block
    "event: content_block_start\n"
    "data: {\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"index\":1}\n\n"
    // never stopped
    "event: content_block_start\n"
    "data: {\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"open\",\"name\":\"Grep\"}}\n\n";

const std::string kOpenAIStream =
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":{\"name\":\"Write\","
    "\"arguments\":\"\"}}]}}]}\n\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"name\":\"NoId\",\"arguments\":\"{}\"}}]}}]}"
    "\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]}}]}\n\n"
    "data: [DONE]\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"id\":\"late\",\"function\":{\"name\":\"X\"}}]}}]}\n";

const std::string kGeminiArray =
    "[\n"
    "{\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"Read\",\"args\": {\"path\": \"a\", \"n\": "
    "1.50}}}]}}]}\n"
    ",\n"
    "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"},{\"functionCall\":{\"name\":\"Glob\"}}]}}]},\n"
    "]\n";

const std::string kGeminiSSE =
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"Read\",\"args\":{}}}]}}]}\n\n";

TEST(ToolUseExtraction, FixtureTable) {
  const std::vector<Case> cases = {
      {"anthropic fragments joined",
       kAnthropic,
       kAnthropicThreeFragments,
       {{"toolu_1", "Read", "{\"path\": \"a.txt\"}"}}},
      {"anthropic without delta", kAnthropic, kAnthropicNoDelta, {{"toolu_2", "Bash", "{}"}}},
      {"anthropic ignored lines", kAnthropic, kAnthropicIgnored, {}},
      {"anthropic done ends reading", kAnthropic, "data: [DONE]\n" + kAnthropicNoDelta, {}},
      {"anthropic long line keeps earlier",
       kAnthropic,
       kAnthropicNoDelta + "\n" + LongLine() + kAnthropicNoDelta,
       {{"toolu_2", "Bash", "{}"}},
       true},
      {"openai fragments by index", kOpenAI, kOpenAIStream, {{"call_1", "Write", "{\"a\":1}"}}},
      {"openai long line gives nothing", kOpenAI, kOpenAIStream.substr(0, 120) + "\n" + LongLine(), {}, true},
      {"gemini array one object per line",
       kGemini,
       kGeminiArray,
       {{"*", "Read", "{\"path\": \"a\", \"n\": 1.50}"}, {"*", "Glob", "{}"}}},
      {"gemini event stream ignored", kGemini, kGeminiSSE, {}},
      {"gemini raw args with escapes and nesting",
       kGemini,
       R"j({"x":{"candidates":[]},"candidates":[{"content":{"parts":[{"functionCall":{"args":{"q":"a\"b]}","l":[1,{"x":[]}]},"name":"Grep"}}]}}]})j",
       {{"*", "Grep", R"j({"q":"a\"b]}","l":[1,{"x":[]}]})j"}}},
      {"gemini long line keeps earlier",
       kGemini,
       "{\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"Edit\",\"args\":{}}}]}}]}\n" +
           std::string(70000, ' ') + "\n",
       {{"*", "Edit", "{}"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.provider.ParseToolUse(c.body);
    EXPECT_EQ(!got.err, c.wantErr);
    if (!got.err) {
      EXPECT_EQ(got.err.error().Message(), "bufio.Scanner: token too long");
    }
    ASSERT_EQ(got.blocks.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (c.want[i][0] == "*")
        EXPECT_TRUE(base::IsUUID(got.blocks[i].ID)) << got.blocks[i].ID;
      else
        EXPECT_EQ(got.blocks[i].ID, c.want[i][0]);
      EXPECT_EQ(got.blocks[i].Name, c.want[i][1]);
      EXPECT_EQ(got.blocks[i].InputRaw, c.want[i][2]);
    }
  }
}

TEST(ToolUseExtraction, GeminiIdsAreFreshPerCall) {
  auto a = kGemini.ParseToolUse(kGeminiArray);
  auto b = kGemini.ParseToolUse(kGeminiArray);
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_NE(a.blocks[0].ID, a.blocks[1].ID);
  EXPECT_NE(a.blocks[0].ID, b.blocks[0].ID);
  EXPECT_EQ(a.blocks[0].ID.size(), 36u);
}

}  // namespace
}  // namespace corvd::llmproxy
