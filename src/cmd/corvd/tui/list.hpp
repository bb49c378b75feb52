#pragma once
// A list of two-line items (title and description) with a title bar, paging, a "/" filter, a
// help line that "?" widens, and the usual movement keys. The status line is never shown.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/corvd/tui/model.hpp"
#include "cmd/corvd/tui/textinput.hpp"

namespace corvd::tui {

struct ListItem {
  std::string kind;  // the section's own tag ("header", "project", ...)
  std::string id;
  std::string title;
  std::string description;
  std::string filterValue;  // "" never matches a filter
};

struct ListDelegate {
  int height = 2;   // rows per item
  int spacing = 1;  // blank rows between items
  // Draws an item itself when it returns text (height rows); otherwise the default drawing.
  std::function<std::optional<std::string>(const ListItem&, bool selected, int width)> custom;
};

class List {
 public:
  enum class FilterState { Unfiltered, Filtering, FilterApplied };

  explicit List(std::string title = {}, ListDelegate delegate = {})
      : title(std::move(title)), delegate_(std::move(delegate)) {}

  std::string title;
  bool filteringEnabled = true;

  void SetItems(std::vector<ListItem> items);
  const std::vector<ListItem>& Items() const { return items_; }
  // The items the filter lets through, in order.
  std::vector<const ListItem*> VisibleItems() const;
  const ListItem* SelectedItem() const;
  int Cursor() const { return cursor_; }
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  FilterState Filter() const { return filterState_; }
  int PerPage() const;
  int Page() const;
  int PageCount() const;
  bool FullHelp() const { return fullHelp_; }
  // True while the filter is being typed: every key is then text for it.
  bool Typing() const { return filterState_ == FilterState::Filtering; }
  // The keys the list takes in its present state.
  std::vector<KeyHelp> Keys() const;

  // Keys: up/k, down/j, left/h/pgup/b/u, right/l/pgdown/f/d, home/g, end/G, "/" (filter),
  // "?" (help), q or esc (quit; esc closes the help or clears an applied filter first). While filtering, typed
  // keys edit the filter, enter/tab/up/down accept it and esc cancels it.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void Clamp();
  std::string RenderItem(const ListItem& item, bool selected) const;
  std::string HelpLine() const;
  int HelpRows() const;

  ListDelegate delegate_;
  std::vector<ListItem> items_;
  int width_ = 0, height_ = 0;
  int cursor_ = 0;  // among the visible items
  FilterState filterState_ = FilterState::Unfiltered;
  TextInput filterInput_;
  bool fullHelp_ = false;
};

}  // namespace corvd::tui
