#pragma once
// The Monitor section: the newest audit rows, fetched every 3 s for the life of the program.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/corvd/tui/model.hpp"
#include "cmd/corvd/tui/viewport.hpp"

namespace corvd::tui::sections {

struct activityEntryJSON {
  std::string id;
  std::string server_id;
  std::string tool_name;
  std::string arguments;
  std::string decision;
  std::string deny_reason;
  std::string org_subdomain;
  std::string created_at;
};

struct activityTickMsg {};
struct activityLoadedMsg {
  std::vector<activityEntryJSON> entries;
  std::optional<base::Error> err;
  // Server names by id, fetched with the entries; ids without a name are shown as they are.
  std::map<std::string, std::string> serverNames;
};

// One line per entry, coloured by its decision, naming the server by its name where known;
// "No activity yet." when there is none.
std::string renderEntries(const std::vector<activityEntryJSON>& entries,
                          const std::map<std::string, std::string>& serverNames = {});

class ActivitySection : public Model {
 public:
  ActivitySection(int width, int height);
  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  std::vector<KeyHelp> Keys() const override;

  const Viewport& viewport() const { return viewport_; }

 private:
  Viewport viewport_;
  std::vector<activityEntryJSON> entries_;
  std::map<std::string, std::string> serverNames_;
  bool loading_ = true;
  int width_ = 0, height_ = 0;
};

}  // namespace corvd::tui::sections
