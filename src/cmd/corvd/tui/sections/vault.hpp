#pragma once
// The Vault section: secret names (values never shown), a form to add a secret with a masked
// value field, and a confirmation step before a deletion.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/corvd/tui/list.hpp"
#include "cmd/corvd/tui/model.hpp"
#include "cmd/corvd/tui/textinput.hpp"

namespace corvd::tui::sections {

struct secretsLoadedMsg {
  std::vector<ListItem> items;
  std::optional<base::Error> err;
};
struct secretAddedMsg {
  std::optional<base::Error> err;
};
struct secretDeletedMsg {
  std::string name;
  std::optional<base::Error> err;
};

class VaultSection : public Model {
 public:
  VaultSection(int width, int height);
  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  bool Capturing() const override { return state_ == 1; }
  std::vector<KeyHelp> Keys() const override;

  int state() const { return state_; }
  const std::string& confirmDelete() const { return confirmDelete_; }
  const List& secretList() const { return secretList_; }
  const TextInput& nameInput() const { return nameInput_; }
  const TextInput& valueInput() const { return valueInput_; }

 private:
  Cmd updateVaultList(const KeyMsg& k, const Msg& msg);
  Cmd updateVaultAdd(const KeyMsg& k, const Msg& msg);
  std::string viewAddForm() const;

  int state_ = 0;
  List secretList_;
  TextInput nameInput_;
  TextInput valueInput_;
  std::string confirmDelete_;
  bool loading_ = true;
  int width_ = 0, height_ = 0;
};

}  // namespace corvd::tui::sections
