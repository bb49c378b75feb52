/*
 * Lists the client programs the daemon reports, split into connected ones and the rest. Init and a
 * HubRefreshMsg start the same single fetch, whose reply ends the loading state whether it
 * succeeded or not. A good reply replaces the rows; a failed one leaves them and marks the title
 * instead.
 */
#include "cmd/corvd/tui/sections/integrations.hpp"

#include <algorithm>

#include "cmd/corvd/tui/api.hpp"
#include "cmd/corvd/tui/decode.hpp"
#include "cmd/corvd/tui/sections/common.hpp"

namespace corvd::tui::sections {

namespace {

constexpr std::string_view kRestartNote = "restart required to apply changes";

base::Result<std::vector<clientResponseItem>> decodeClients(const boost::json::value& v) {
  return DecodeArray<clientResponseItem>(v, [](const boost::json::value& e) {
    return clientResponseItem{Str(e, "name"), Bool(e, "connected"), Bool(e, "restart_required")};
  });
}

Cmd fetchClients() {
  return api::FetchJSON<std::vector<clientResponseItem>>(
      "/api/clients", decodeClients, [](std::vector<clientResponseItem> c, std::optional<base::Error> err) -> Msg {
        return clientsLoadedMsg{std::move(c), std::move(err)};
      });
}

ListItem clientItem(const std::string& name, bool restart) {
  return {"client", "", name, restart ? std::string(kRestartNote) : std::string(), name};
}

// Two rows per item and no blank between them; headers are muted text under the cursor too.
ListDelegate integrationDelegate() {
  ListDelegate d;
  d.height = 2;
  d.spacing = 0;
  // Text is returned for headers only; nullopt declines the other kinds. The newline after the
  // title gives a header the second row that height asks for.
  d.custom = [](const ListItem& item, bool, int) -> std::optional<std::string> {
    if (item.kind != "header") return std::nullopt;
    return Style{}.Foreground(240).PaddingLeft(2).Render(item.title) + "\n";
  };
  return d;
}

}  // namespace

// Clients keep the reply's order within each group, and both headers are present even for an empty
// reply, each followed by its placeholder. Given A connected and B not, both with restart_required
// set, the rows are Active, A with the restart note, Available, B without a note.
std::vector<ListItem> buildIntegrationItems(const std::vector<clientResponseItem>& clients) {
  std::vector<ListItem> items;
  items.push_back({"header", "", "── Active ──", "", ""});
  const bool anyActive = std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c.connected; });
  const bool anyOther = std::any_of(clients.begin(), clients.end(), [](const auto& c) { return !c.connected; });
  // The placeholder is built as a client row, so it is drawn like one and not as a header.
  if (!anyActive) items.push_back(clientItem("  No active integrations", false));
  for (const auto& c : clients)
    if (c.connected) items.push_back(clientItem(c.name, c.restart_required));
  items.push_back({"header", "", "── Available ──", "", ""});
  if (!anyOther) items.push_back(clientItem("  No available integrations", false));
  for (const auto& c : clients)
    if (!c.connected) items.push_back(clientItem(c.name, false));
  return items;
}

ClientsSection::ClientsSection(int width, int height)
    : list_("Integrations", integrationDelegate()), width_(width), height_(height) {
  list_.filteringEnabled = false;
  list_.SetSize(width, height);
}

Cmd ClientsSection::Init() {
  return fetchClients();
}

Cmd ClientsSection::Update(const Msg& msg) {
  if (const auto* ws = As<WindowSizeMsg>(msg)) {
    width_ = ws->width;
    height_ = ws->height;
    list_.SetSize(width_, height_);
    return {};
  }
  if (As<HubRefreshMsg>(msg)) {
    loading_ = true;
    return fetchClients();
  }
  if (const auto* m = As<clientsLoadedMsg>(msg)) {
    loading_ = false;
    if (m->err) {
      // Made from the plain name each time, so repeated failures do not pile up marks.
      list_.title = WithFetchError("Integrations");
      return {};
    }
    // Clears the mark an earlier failure may have left.
    list_.title = "Integrations";
    list_.SetItems(buildIntegrationItems(m->clients));
    return {};
  }
  return list_.Update(msg);
}

std::string ClientsSection::View() {
  // After a failed refresh loading_ is false again, so the previous rows come back under the
  // marked title.
  if (loading_) return "Loading integrations...";
  return list_.View();
}

}  // namespace corvd::tui::sections
