/*
 * Wraps the policy step for one server's tool calls. Handle first settles the caller's origin,
 * answers the two synthetic tools by itself, and sends any other call through policy_, whose
 * stages leave the answer, the road and perhaps a cache key on the ToolCall. A successful answer
 * that did not come from the cache is stored if it has a key, then passed to shape, which rewrites
 * its texts and counts usage. Storing has to come before shaping, because shape takes the result
 * over by move.
 */
#include "gateway/shaping_layer.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "gateway/control_plane_road.hpp"
#include "gateway/tool_visibility.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::gateway {

namespace json = boost::json;

namespace {

// Texts shorter than this keep their form: 511 bytes are left alone, 512 are tried.
constexpr std::size_t kToonMinBytes = 512;

// Checks the type of the text member as well, so callers may read it with get_string without a
// further test.
bool IsTextContent(const json::value& c) {
  if (!c.is_object()) return false;
  const auto* type = c.get_object().if_contains("type");
  const auto* text = c.get_object().if_contains("text");
  return type && type->is_string() && type->get_string() == "text" && text && text->is_string();
}

// The first character other than blank, tab, CR and LF opens a JSON object or array.
bool LooksLikeJSON(std::string_view s) {
  // Looks at one character and parses nothing; an empty or all-blank text gives npos and so false.
  auto pos = s.find_first_not_of(" \t\r\n");
  return pos != std::string_view::npos && (s[pos] == '{' || s[pos] == '[');
}

}  // namespace

// Counts bytes, not characters, and non-text contents add nothing; shape compares the sums before
// and after the budget cut.
std::size_t TextBytes(const mcp::CallToolResult& r) {
  std::size_t n = 0;
  for (const auto& c : r.Content())
    if (IsTextContent(c)) n += c.get_object().at("text").get_string().size();
  return n;
}

// optimizer_ and modes_ are references, so the objects behind the ports must outlive the layer.
ShapingLayer::ShapingLayer(std::string serverId, const RoadPorts& ports)
    : optimizer_(ports.optimizer), modes_(ports.modes), serverId_(std::move(serverId)), policy_(ports) {}

// Needs a context that carries an origin, which Handle provides. The policy mode is passed as a
// callable, leaving it to ToolVisible whether to look it up.
bool ShapingLayer::visibleTo(const base::Context& ctx, std::string_view tool) const {
  const std::string status = modes_.IntegrityStatus(serverId_, tool);
  const auto origin = CallOriginOf(ctx);
  return ToolVisible(status, origin->capabilities ? &*origin->capabilities : nullptr, tool,
                     [&] { return modes_.ToolMode(GoverningRuleset(serverId_, origin->rulesetId), serverId_, tool); });
}

base::Result<mcp::CallToolResult> ShapingLayer::Handle(const base::Context& callerCtx, const mcp::CallToolRequest& req,
                                                       const mcp::ToolHandler& next) const {
  // Everything below uses this context instead of callerCtx, so that schema visibility, paging and
  // the policy stages judge the same origin.
  const base::Context ctx = WithGoverningOrigin(callerCtx, serverId_);
  optimizer::Optimizer& opt = optimizer_;
  // An upstream tool bearing a synthetic tool's name is answered by the gateway itself.
  if (req.Name() == optimizer::kToolGetSchema)
    return opt.ToolSchemaResult(serverId_, optimizer::ReadSyntheticToolArgs(req.ArgumentsObject()).toolName,
                                [&](std::string_view tool) { return visibleTo(ctx, tool); });
  // Returns ahead of shape, so a page is neither cut to the budget here nor counted as a tool
  // call.
  if (req.Name() == optimizer::kToolReadMore) {
    const auto args = optimizer::ReadSyntheticToolArgs(req.ArgumentsObject());
    return opt.ReadMore(ctx, args.responseId, args.page);
  }

  ToolCall call(ctx, serverId_, req, next);
  policy_.Run(call);
  // Relies on the policy step having set an answer on whichever road the call took.
  base::Result<mcp::CallToolResult> answer = std::move(*call.answer);
  // ResultCacheStage has already counted a hit; going through shape would count the call twice.
  if (call.road == Road::Cached) return answer;
  if (!answer) return answer;

  const optimizer::TokenOptimizerSettings settings = opt.Settings(call.RulesetId());
  // The key is empty unless ResultCacheStage looked the call up and missed. What is stored is the
  // scanned but unshaped answer.
  if (call.road == Road::Enabled && !call.cacheKey.empty())
    opt.StoreResult(serverId_, call.cacheKey, *answer, settings.ResultCacheTTLSeconds);
  return shape(ctx, call, std::move(*answer));
}

base::Result<mcp::CallToolResult> ShapingLayer::shape(const base::Context& ctx, const ToolCall& call,
                                                      mcp::CallToolResult result) const {
  optimizer::Optimizer& opt = optimizer_;
  const optimizer::TokenOptimizerSettings settings = opt.Settings(call.RulesetId());
  // Adds a saving to its own counter and to the total. Tokens are estimated at four bytes each, so
  // a saving below four bytes rounds to 0 and is dropped.
  auto record = [&](std::string_view counter, int64_t saved) {
    if (saved <= 0) return;
    opt.Record(serverId_, counter, saved);
    opt.Record(serverId_, optimizer::kUsageTokensSaved, saved);
  };

  // Budget first, then null stripping, then the compact encoding.
  if (settings.BudgetEnabled && opt.HasBudget()) {
    // Measured before the move below empties result. A cut from 10000 to 6000 bytes records 1000
    // tokens.
    const auto before = static_cast<int64_t>(TextBytes(result));
    auto cut = opt.EnforceBudget(ctx, serverId_, call.Tool(), std::move(result), settings.BudgetTokens);
    if (!cut) return cut;
    result = std::move(*cut);
    record(optimizer::kUsageSaveBudgetTrunc, (before - static_cast<int64_t>(TextBytes(result))) / 4);
  }
  if (settings.NullStripEnabled) {
    for (auto& c : result.MutableContent()) {
      if (!IsTextContent(c)) continue;
      auto& text = c.get_object()["text"];
      std::string_view before = text.get_string();
      auto stripped = opt.StripNullEmptyJSON(before);
      // The size rounds up to whole tokens: 2001 bytes count as 501 and so meet a threshold of
      // 501.
      if (!stripped || static_cast<int64_t>((before.size() + 3) / 4) < settings.NullStripThresholdTokens) continue;
      // Must be computed before the assignment to text, since before is a view into the string
      // being replaced.
      const auto saved = (static_cast<int64_t>(before.size()) - static_cast<int64_t>(stripped->size())) / 4;
      text = *stripped;
      record(optimizer::kUsageSaveNullStrip, saved);
    }
  }
  if (settings.ToonEnabled) {
    for (auto& c : result.MutableContent()) {
      if (!IsTextContent(c)) continue;
      auto& text = c.get_object()["text"];
      std::string_view before = text.get_string();
      // Sees the text as the budget and null stripping left it, so each step records only its own
      // saving.
      if (before.size() < kToonMinBytes || !LooksLikeJSON(before)) continue;
      std::string encoded = opt.EncodeTOON(before);
      if (encoded == before) continue;
      const auto saved = (static_cast<int64_t>(before.size()) - static_cast<int64_t>(encoded.size())) / 4;
      text = encoded;
      record(optimizer::kUsageSaveToon, saved);
    }
  }

  opt.Record(serverId_, optimizer::kUsageToolCalls, 1);
  // Taken after shaping and over the whole JSON, not just the texts: 4003 bytes count as 1000
  // tokens.
  const std::size_t bytes = base::json::Marshal(result.Json()).size();
  if (bytes > 3) opt.Record(serverId_, optimizer::kUsageTokensRouted, static_cast<int64_t>(bytes / 4));
  return result;
}

}  // namespace corvd::gateway
