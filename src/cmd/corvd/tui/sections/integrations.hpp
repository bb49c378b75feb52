#pragma once
// The Integrations section: the AI clients, active ones (with servers in the inventory) first.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/corvd/tui/list.hpp"
#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui::sections {

struct clientResponseItem {
  std::string name;
  bool connected = false;
  bool restart_required = false;
};

struct clientsLoadedMsg {
  std::vector<clientResponseItem> clients;
  std::optional<base::Error> err;
};

// List entries: kind "header" or "client"; a client's id is "restart" when its note shows.
std::vector<ListItem> buildIntegrationItems(const std::vector<clientResponseItem>& clients);

class ClientsSection : public Model {
 public:
  ClientsSection(int width, int height);
  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  std::vector<KeyHelp> Keys() const override { return list_.Keys(); }

  const List& list() const { return list_; }

 private:
  List list_;
  bool loading_ = true;
  int width_ = 0, height_ = 0;
};

}  // namespace corvd::tui::sections
