/*
 * Keeps a list of items, a cursor and a filter, and draws one page of them as text. The cursor
 * counts among the items the filter lets through, and the page is worked out from it on demand, so
 * there is no page number to keep in step. Whatever changes the items, the size or the filter must
 * end in Clamp, which brings the cursor back into range. The page size depends on the height of
 * the wrapped help line, so width and help mode change the paging too.
 */
#include "cmd/corvd/tui/list.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "cmd/corvd/tui/style.hpp"
#include "cmd/corvd/tui/text.hpp"

namespace corvd::tui {

namespace {

// Rows taken by the title bar and its blank, the page dots, and the help line with its blank.
constexpr int kTitleRows = 2;
constexpr int kPagerRows = 1;
constexpr int kHelpGapRows = 1;

// Shortens to width columns, the last one spent on the ellipsis: a 14-column text at width 10
// keeps 9 columns plus "…". Text that fits is returned as it is, and a width of 0 gives an empty
// string.
std::string Ellipsis(std::string_view s, int width) {
  if (LineWidth(s) <= width) return std::string(s);
  if (width <= 0) return {};
  return Truncate(s, width - 1) + "…";
}

}  // namespace

void List::SetItems(std::vector<ListItem> items) {
  items_ = std::move(items);
  Clamp();
}

// The pointers lead into items_ and hold until the next SetItems. The match is a lower-cased
// substring search; an empty filter text lets through all items, also those without a filterValue.
std::vector<const ListItem*> List::VisibleItems() const {
  std::vector<const ListItem*> out;
  const std::string needle = base::ToLower(filterInput_.Value());
  const bool filtering = filterState_ != FilterState::Unfiltered && !needle.empty();
  for (const auto& it : items_) {
    if (filtering && (it.filterValue.empty() || base::ToLower(it.filterValue).find(needle) == std::string::npos))
      continue;
    out.push_back(&it);
  }
  return out;
}

const ListItem* List::SelectedItem() const {
  auto v = VisibleItems();
  // The cursor is 0 even when nothing is visible, so the range check is what yields null for an
  // empty list.
  if (cursor_ < 0 || cursor_ >= static_cast<int>(v.size())) return nullptr;
  return v[static_cast<std::size_t>(cursor_)];
}

void List::SetSize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  Clamp();
}

int List::HelpRows() const {
  // Counts the help line as wrapped at the present width, since a narrow terminal or the full help
  // makes it several rows.
  return kHelpGapRows + static_cast<int>(SplitLines(HelpLine()).size());
}

int List::PerPage() const {
  const int avail = height_ - kTitleRows - kPagerRows - HelpRows();
  // The last item needs no gap after it, hence spacing is added to the room first. At height 24
  // with one row of help, 24 - 2 - 1 - 2 leaves 19 rows, and (19 + 1) / (2 + 1) gives 6 items,
  // which take 17. At least 1 is returned, so the divisions by PerPage hold.
  return std::max(1, (avail + delegate_.spacing) / (delegate_.height + delegate_.spacing));
}

int List::Page() const {
  return cursor_ / PerPage();
}

int List::PageCount() const {
  const int n = static_cast<int>(VisibleItems().size());
  // Rounds up: 13 items at 6 per page give (13 + 5) / 6 = 3 pages. An empty list still has one.
  return std::max(1, (n + PerPage() - 1) / PerPage());
}

void List::Clamp() {
  const int n = static_cast<int>(VisibleItems().size());
  cursor_ = std::clamp(cursor_, 0, std::max(n - 1, 0));
}

Cmd List::Update(const Msg& msg) {
  const auto* k = As<KeyMsg>(msg);
  if (!k) return {};
  const std::string& t = k->text;
  // While the filter is typed, movement letters such as "j" and "q" are text, so this branch
  // returns before the bindings below are looked at.
  if (filterState_ == FilterState::Filtering) {
    if (t == "esc") {
      filterInput_.Reset();
      filterInput_.Blur();
      filterState_ = FilterState::Unfiltered;
    } else if (t == "enter" || t == "tab" || t == "up" || t == "down") {
      filterInput_.Blur();
      // Accepting an empty filter goes back to Unfiltered, so that esc does not first have to
      // clear a filter that hides nothing.
      filterState_ = filterInput_.Value().empty() ? FilterState::Unfiltered : FilterState::FilterApplied;
    } else {
      filterInput_.Update(msg);
      // Each edit can change which items match, so the cursor returns to the first match.
      cursor_ = 0;
    }
    Clamp();
    return {};
  }
  const int n = static_cast<int>(VisibleItems().size());
  const int per = PerPage();
  if (t == "up" || t == "k")
    cursor_ = std::max(cursor_ - 1, 0);
  else if (t == "down" || t == "j")
    cursor_ = std::min(cursor_ + 1, std::max(n - 1, 0));
  else if (t == "left" || t == "h" || t == "pgup" || t == "b" || t == "u")
    cursor_ = std::max((Page() - 1) * per, 0);
  else if (t == "right" || t == "l" || t == "pgdown" || t == "f" || t == "d") {
    // Moves to the first item of the next page. The test keeps the last page in place: with 13
    // items at 6 per page the starts are 0, 6 and 12.
    if (Page() + 1 < PageCount()) cursor_ = (Page() + 1) * per;
  } else if (t == "home" || t == "g")
    cursor_ = 0;
  else if (t == "end" || t == "G")
    cursor_ = std::max(n - 1, 0);
  else if (t == "?")
    fullHelp_ = !fullHelp_;
  else if (t == "/" && filteringEnabled) {
    filterInput_.Reset();
    filterInput_.prompt = "Filter: ";
    filterInput_.Focus();
    filterState_ = FilterState::Filtering;
    cursor_ = 0;
  } else if (t == "esc" && fullHelp_) {
    // Esc undoes one layer at a time: the full help, then an applied filter, then the program. The
    // order of these branches sets that.
    fullHelp_ = false;
  } else if (t == "esc" && filterState_ == FilterState::FilterApplied) {
    filterInput_.Reset();
    filterState_ = FilterState::Unfiltered;
  } else if (t == "q" || t == "esc") {
    return Quit();
  }
  Clamp();
  return {};
}

// The root model looks for exactly the pair "esc" and "quit" in a section's keys to decide whether
// to ask before quitting, so this wording carries meaning.
std::vector<KeyHelp> List::Keys() const {
  if (filterState_ == FilterState::Filtering)
    return {{"any key", "type the filter"}, {"enter", "accept the filter"}, {"esc", "cancel the filter"}};
  std::vector<KeyHelp> keys{{"↑/k  ↓/j", "move up, down"},
                            {"←/h/pgup  →/l/pgdown", "previous, next page"},
                            {"g/home  G/end", "first, last entry"}};
  if (filteringEnabled) keys.push_back({"/", "filter the list"});
  if (filterState_ == FilterState::FilterApplied)
    keys.push_back({"esc", "clear the filter"});
  else
    keys.push_back({"esc", "quit"});
  return keys;
}

std::string List::RenderItem(const ListItem& item, bool selected) const {
  if (delegate_.custom) {
    // The custom drawing may decline an item by returning nothing, which then gets the default
    // look.
    if (auto s = delegate_.custom(item, selected, width_)) return *s;
  }
  // Two columns go to the bar or the indent in front of the text.
  const int textW = std::max(width_ - 2, 0);
  std::string title = Ellipsis(item.title, textW);
  // One line of the description is used, so that an item keeps to the rows PerPage counted for it.
  std::string desc = Ellipsis(SplitLines(item.description).front(), textW);
  std::string out;
  if (selected) {
    out = Sgr(false, false, 170) + "│ " + title + std::string(kReset);
    if (delegate_.height > 1)
      out += "\n" + Sgr(false, false, 170) + "│ " + std::string(kReset) + Sgr(false, false, 168) + desc +
             std::string(kReset);
  } else {
    out = "  " + Sgr(false, false, 252) + title + std::string(kReset);
    if (delegate_.height > 1) out += "\n  " + Sgr(false, false, 245) + desc + std::string(kReset);
  }
  return out;
}

std::string List::HelpLine() const {
  std::string help = "↑/k up • ↓/j down";
  if (fullHelp_) help += " • ←/h/pgup prev page • →/l/pgdown next page • g/home first • G/end last";
  if (filteringEnabled) help += " • / filter";
  if (filterState_ == FilterState::FilterApplied) help += " • esc clear filter";
  help += fullHelp_ ? " • q quit • ? close help" : " • q quit • ? more";
  return Sgr(false, false, 241) + Wrap(help, std::max(width_, 1)) + std::string(kReset);
}

std::string List::View() const {
  std::vector<std::string> out;
  if (filterState_ == FilterState::Filtering) {
    out.push_back(filterInput_.View());
  } else {
    std::string head = Style{}.Reverse().Foreground(62).Render(" " + title + " ");
    if (filterState_ == FilterState::FilterApplied)
      head += Sgr(false, false, 240) + " “" + filterInput_.Value() + "”" + std::string(kReset);
    out.push_back(head);
  }
  out.emplace_back();

  const auto visible = VisibleItems();
  const int per = PerPage();
  const int first = Page() * per;
  std::vector<std::string> rows;
  if (visible.empty()) {
    rows.push_back(Sgr(false, false, 240) + "  No items." + std::string(kReset));
  }
  for (int i = first; i < first + per && i < static_cast<int>(visible.size()); ++i) {
    if (i > first)
      for (int s = 0; s < delegate_.spacing; ++s) rows.emplace_back();
    for (auto& l : SplitLines(RenderItem(*visible[static_cast<std::size_t>(i)], i == cursor_))) rows.push_back(l);
  }
  // The items take the room the other rows leave, so that the help stays at the bottom.
  const int itemRows = std::max(per * (delegate_.height + delegate_.spacing) - delegate_.spacing,
                                height_ - kTitleRows - kPagerRows - HelpRows());
  while (static_cast<int>(rows.size()) < itemRows) rows.emplace_back();
  out.insert(out.end(), rows.begin(), rows.end());

  std::string pager;
  // The dots appear from two pages on, but the row is added either way, so that the help line does
  // not move.
  if (PageCount() > 1) {
    for (int p = 0; p < PageCount(); ++p)
      pager += Sgr(false, false, p == Page() ? 252 : 238) + "•" + std::string(kReset);
    pager = "  " + pager;
  }
  out.push_back(pager);
  out.emplace_back();
  for (auto& l : SplitLines(HelpLine())) out.push_back(" " + l);

  // PerPage promises one item even without room for it, so a very low terminal can overflow; the
  // surplus is cut from the bottom.
  if (static_cast<int>(out.size()) > height_) out.resize(static_cast<std::size_t>(height_));
  for (auto& l : out) l = Truncate(l, width_);
  return JoinLines(out);
}

}  // namespace corvd::tui
