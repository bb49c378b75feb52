/*
 * Lists secret names, adds secrets through a two-field form and deletes them after a confirmation.
 * Update sends keys by state_: 0 is the list, where a non-empty confirmDelete_ means a deletion
 * awaits its answer, and 1 is the form. Requests run in a Cmd and report back as messages; a
 * successful add or delete fetches the list anew instead of editing it, so the names shown are
 * those the server returned.
 */
#include "cmd/corvd/tui/sections/vault.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "base/strings.hpp"
#include "cmd/corvd/tui/api.hpp"
#include "cmd/corvd/tui/decode.hpp"
#include "cmd/corvd/tui/sections/common.hpp"

namespace corvd::tui::sections {

namespace {

constexpr std::string_view kMaskedValue = "••••••••";

// Only the name is read from each element. The mask is a constant of eight dots, so it tells
// nothing about a value or its length.
base::Result<std::vector<ListItem>> decodeSecrets(const boost::json::value& v) {
  return DecodeArray<ListItem>(v, [](const boost::json::value& e) {
    const std::string name = Str(e, "name");
    return ListItem{"secret", name, name, std::string(kMaskedValue), name};
  });
}

Cmd fetchSecrets() {
  return api::FetchJSON<std::vector<ListItem>>("/api/secrets", decodeSecrets,
                                               [](std::vector<ListItem> items, std::optional<base::Error> err) -> Msg {
                                                 return secretsLoadedMsg{std::move(items), std::move(err)};
                                               });
}

// Turns a status into the optional error that the messages carry: empty on success, the error
// otherwise.
std::optional<base::Error> Failure(const base::Status& st) {
  return st ? std::nullopt : std::optional<base::Error>(st.error());
}

}  // namespace

// Filtering is switched off, so plain letters such as n stay free as commands. The value field is
// set to password mode here, once for the life of the section.
VaultSection::VaultSection(int width, int height) : secretList_("Secrets Vault"), width_(width), height_(height) {
  secretList_.filteringEnabled = false;
  secretList_.SetSize(width, std::max(height - 2, 0));
  nameInput_.placeholder = "SECRET_NAME";
  valueInput_.placeholder = "secret value";
  valueInput_.password = true;
}

Cmd VaultSection::Init() {
  return fetchSecrets();
}

Cmd VaultSection::Update(const Msg& msg) {
  if (const auto* k = As<KeyMsg>(msg)) return state_ == 0 ? updateVaultList(*k, msg) : updateVaultAdd(*k, msg);
  if (const auto* ws = As<WindowSizeMsg>(msg)) {
    width_ = ws->width;
    height_ = ws->height;
    secretList_.SetSize(width_, std::max(height_ - 2, 0));
    return {};
  }
  if (const auto* m = As<secretsLoadedMsg>(msg)) {
    loading_ = false;
    if (m->err) {
      secretList_.title = WithFetchError("Secrets Vault");
      return {};
    }
    secretList_.SetItems(m->items);
    // The title is set on every successful load, which also removes the fetch error that an
    // earlier failure left there.
    secretList_.title = m->items.empty() ? "Secrets Vault  (empty — press n to add)" : "Secrets Vault";
    return {};
  }
  if (const auto* m = As<secretDeletedMsg>(msg)) {
    confirmDelete_.clear();
    return m->err ? Cmd{} : fetchSecrets();
  }
  // Both fields are cleared and the form closed whether or not the request succeeded, so a typed
  // value does not stay behind in the input. After a failure the list is left as it was.
  if (const auto* m = As<secretAddedMsg>(msg)) {
    state_ = 0;
    nameInput_.Reset();
    valueInput_.Reset();
    return m->err ? Cmd{} : fetchSecrets();
  }
  if (state_ == 0) return secretList_.Update(msg);
  return {};
}

Cmd VaultSection::updateVaultList(const KeyMsg& k, const Msg& msg) {
  const std::string& t = k.text;
  // While a deletion awaits confirmation, every key ends here: y deletes, n and esc cancel, and
  // others are swallowed, so the selection cannot move away from the name in the prompt.
  if (!confirmDelete_.empty()) {
    if (t == "y") {
      // The name is copied before the field is cleared, because the command needs it after the
      // prompt is gone.
      const std::string name = confirmDelete_;
      confirmDelete_.clear();
      return Cmd([name](const base::Context& ctx) -> Msg {
        return secretDeletedMsg{name, Failure(api::DeleteResource(ctx, "/api/secrets/" + api::Segment(name)))};
      });
    }
    if (t == "n" || t == "esc") confirmDelete_.clear();
    return {};
  }
  if (t == "n") {
    state_ = 1;
    nameInput_.Reset();
    valueInput_.Reset();
    valueInput_.Blur();
    nameInput_.Focus();
    return {};
  }
  if (t == "delete" || t == "backspace") {
    // The title serves as the name because decodeSecrets fills both from the same string. On an
    // empty list nothing is selected and no prompt appears.
    if (const ListItem* sel = secretList_.SelectedItem()) confirmDelete_ = sel->title;
    return {};
  }
  return secretList_.Update(msg);
}

Cmd VaultSection::updateVaultAdd(const KeyMsg& k, const Msg& msg) {
  const std::string& t = k.text;
  if (t == "esc") {
    state_ = 0;
    nameInput_.Blur();
    valueInput_.Blur();
    return {};
  }
  // Tab moves the focus to the other field, blurring one before focusing the other so that only
  // one takes the typed keys.
  if (t == "tab") {
    if (nameInput_.Focused()) {
      nameInput_.Blur();
      valueInput_.Focus();
    } else {
      valueInput_.Blur();
      nameInput_.Focus();
    }
    return {};
  }
  if (t == "enter") {
    // From the name field enter only moves on, like tab; it saves from the value field alone.
    if (!valueInput_.Focused()) {
      nameInput_.Blur();
      valueInput_.Focus();
      return {};
    }
    std::string name = nameInput_.Value();
    std::string value = valueInput_.Value();
    // With either field empty enter does nothing and the form stays open. After a valid save it
    // also stays until secretAddedMsg arrives.
    if (name.empty() || value.empty()) return {};
    // The value lives on only in this one request.
    return Cmd([name = std::move(name), value = std::move(value)](const base::Context& ctx) -> Msg {
      return secretAddedMsg{
          Failure(api::PostJSON(ctx, "/api/secrets", boost::json::object{{"name", name}, {"value", value}}))};
    });
  }
  if (nameInput_.Focused()) return nameInput_.Update(msg);
  return valueInput_.Update(msg);
}

// Follows the same order of cases as the key handling: form, pending deletion, then the list with
// its own keys appended.
std::vector<KeyHelp> VaultSection::Keys() const {
  if (state_ == 1)
    return {{"any key", "type into the focused field"},
            {"tab", "next field"},
            {"enter", "next field; save from the value field"},
            {"esc", "cancel the form"}};
  if (!confirmDelete_.empty()) return {{"y", "delete the secret"}, {"n/esc", "keep it"}};
  std::vector<KeyHelp> keys{{"n", "new secret"}, {"backspace/delete", "delete the selected secret"}};
  for (auto& k : secretList_.Keys()) keys.push_back(std::move(k));
  return keys;
}

std::string VaultSection::viewAddForm() const {
  return fmt::format("{}\n\n{}\n{}\n\n{}\n{}\n\n{}", Style{}.Bold().Render("Add Secret"), Paint("Secret name:", 240),
                     nameInput_.View(), Paint("Value:", 240), valueInput_.View(),
                     Paint("tab:next field  enter:save  esc:cancel", 240));
}

std::string VaultSection::View() {
  if (loading_) return "Loading secrets...";
  if (state_ == 1) return viewAddForm();
  std::string keys;
  if (!confirmDelete_.empty())
    keys = fmt::format("  Press 'y' to delete {}  or  'esc' to cancel", Paint(base::Quote(confirmDelete_), 226));
  else
    keys = Paint("  n:new secret  backspace:delete selected", 240);
  return secretList_.View() + "\n" + keys;
}

}  // namespace corvd::tui::sections
