/*
 * Polls the daemon's activity list and shows it as coloured lines in a scrolling viewport. Init
 * starts a fetch and a timer; each timer message starts another fetch and the next timer, so
 * polling does not depend on how a fetch ends. A fetch answers with one activityLoadedMsg holding
 * either an error or the entries and server names, and Update turns that into the viewport's text.
 * View only puts a title above the viewport.
 */
#include "cmd/corvd/tui/sections/activity.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "cmd/corvd/tui/api.hpp"
#include "cmd/corvd/tui/decode.hpp"
#include "cmd/corvd/tui/sections/common.hpp"

namespace corvd::tui::sections {

namespace {

// A reply without "entries" counts as an empty list; only a reply that is not an object, or
// entries DecodeArray refuses, gives an error.
base::Result<std::vector<activityEntryJSON>> decodeActivity(const boost::json::value& v) {
  if (!v.is_object()) return base::Fail("json: cannot decode activity reply");
  const auto* entries = Member(v, "entries");
  if (!entries) return std::vector<activityEntryJSON>{};
  return DecodeArray<activityEntryJSON>(*entries, [](const boost::json::value& e) {
    std::string id = Str(e, "id");
    // An id that does not read as text is read as a number and kept as text, so 42 becomes "42".
    if (id.empty()) id = std::to_string(Int(e, "id"));
    return activityEntryJSON{id,
                             Str(e, "server_id"),
                             Str(e, "tool_name"),
                             Str(e, "arguments"),
                             Str(e, "decision"),
                             Str(e, "deny_reason"),
                             Str(e, "org_subdomain"),
                             Str(e, "created_at")};
  });
}

Cmd fetchActivity() {
  return Cmd([](const base::Context& ctx) -> Msg {
    auto v = api::GetJSON(ctx, "/api/activity?limit=50");
    if (!v) return activityLoadedMsg{{}, v.error(), {}};
    auto entries = decodeActivity(*v);
    if (!entries) return activityLoadedMsg{{}, entries.error(), {}};
    // With no entries there are no ids to name, so the lookup is skipped.
    auto names = entries->empty() ? std::map<std::string, std::string>{} : api::ServerNames(ctx);
    return activityLoadedMsg{std::move(*entries), std::nullopt, std::move(names)};
  });
}

Cmd scheduleActivityPoll() {
  return Tick(std::chrono::seconds(3), [] { return Msg(activityTickMsg{}); });
}

}  // namespace

std::string renderEntries(const std::vector<activityEntryJSON>& entries,
                          const std::map<std::string, std::string>& serverNames) {
  if (entries.empty()) return "No activity yet.";
  std::string out;
  for (const auto& e : entries) {
    // The widths are minimums: "DENY" is padded to 6, while "ALWAYS_ALLOW" stays whole and pushes
    // the rest of its line right. Padding comes before styling, so colour codes do not count
    // towards it.
    const std::string line = fmt::format("{:<26}  {:<6}  {}  {}", e.created_at, e.decision,
                                         api::NameOr(serverNames, e.server_id), e.tool_name);
    // Upper-cased for the comparison only; the line shows the decision as received.
    const std::string d = base::ToUpper(e.decision);
    const Style& st = d == "DENY"                               ? DenyRowStyle()
                      : (d == "APPROVE" || d == "ALWAYS_ALLOW") ? ApproveRowStyle()
                                                                : NeutralRowStyle();
    out += st.Render(line) + "\n";
  }
  return out;
}

ActivitySection::ActivitySection(int width, int height) : viewport_(width, height), width_(width), height_(height) {
  viewport_.SetContent("Loading activity...");
}

Cmd ActivitySection::Init() {
  return Batch({fetchActivity(), scheduleActivityPoll()});
}

Cmd ActivitySection::Update(const Msg& msg) {
  if (const auto* ws = As<WindowSizeMsg>(msg)) {
    width_ = ws->width;
    height_ = ws->height;
    // One row is kept for the title View adds: a height of 20 leaves 19, and a height of 0 stays
    // 0.
    viewport_.SetSize(ws->width, std::max(ws->height - 1, 0));
    return {};
  }
  if (As<activityTickMsg>(msg)) return Batch({fetchActivity(), scheduleActivityPoll()});
  if (const auto* m = As<activityLoadedMsg>(msg)) {
    loading_ = false;
    if (m->err) {
      // Only the viewport's text is replaced; entries_ keeps the last good list, and the next
      // successful poll draws over the error.
      viewport_.SetContent("Error fetching activity: " + m->err->Message());
    } else {
      entries_ = m->entries;
      serverNames_ = m->serverNames;
      viewport_.SetContent(renderEntries(entries_, serverNames_));
    }
    return {};
  }
  // A list with nothing open: esc ends the program, as in the other sections.
  if (const auto* k = As<KeyMsg>(msg); k && k->text == "esc") return Quit();
  return viewport_.Update(msg);
}

std::vector<KeyHelp> ActivitySection::Keys() const {
  return {{"↑/k  ↓/j", "scroll a line"}, {"pgup/b  pgdown/f/space", "scroll a page"}, {"esc", "quit"}};
}

std::string ActivitySection::View() {
  // loading_ is not set again by later polls, so the list stays on screen while they run.
  if (loading_) return "Loading activity...";
  return Paint(fmt::format("Activity  (last {} entries, live)", entries_.size()), 99, true) + "\n" + viewport_.View();
}

}  // namespace corvd::tui::sections
