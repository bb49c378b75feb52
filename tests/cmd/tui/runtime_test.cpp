// The runtime's pieces: key text forms, measuring and wrapping styled text, the list's paging
// and filter, the text field's echo.
#include <gtest/gtest.h>

#include "cmd/corvd/tui/keys.hpp"
#include "cmd/corvd/tui/list.hpp"
#include "cmd/corvd/tui/style.hpp"
#include "cmd/corvd/tui/text.hpp"
#include "cmd/corvd/tui/textinput.hpp"
#include "cmd/tui/tui_helpers.hpp"

namespace corvd::tui {
namespace {

using testing::Plain;
KeyMsg Key(const std::string& text) {
  return testing::KeyOf(text);
}

TEST(TuiKeys, TextForms) {
  struct Case {
    char32_t ch;
    std::string text;
    std::string runes;
  };
  // Codes 13 and 10 both give enter, and 127 and 8 both give backspace, so 8, 9, 10 and 13 don't
  // take the ctrl+letter form that 1 and 3 do. Named and control keys leave runes empty; only
  // printable characters, the space included, carry themselves there.
  const std::vector<Case> chars = {
      {U'q', "q", "q"},  {U'1', "1", "1"},  {U'!', "!", "!"}, {3, "ctrl+c", ""},      {9, "tab", ""},
      {13, "enter", ""}, {10, "enter", ""}, {27, "esc", ""},  {127, "backspace", ""}, {8, "backspace", ""},
      {1, "ctrl+a", ""}, {U' ', " ", " "},  {U'é', "é", "é"}, {U'G', "G", "G"},
  };
  for (const auto& c : chars) {
    auto k = KeyFromChar(c.ch);
    // The cast makes a failure print the code as a number: C++20 deletes streaming a char32_t to a
    // narrow stream, and a control character would not be readable anyway.
    EXPECT_EQ(k.text, c.text) << static_cast<uint32_t>(c.ch);
    EXPECT_EQ(k.runes, c.runes) << static_cast<uint32_t>(c.ch);
  }
  const std::vector<std::pair<FunctionKey, std::string>> named = {
      {FunctionKey::Up, "up"},       {FunctionKey::Down, "down"},           {FunctionKey::PageDown, "pgdown"},
      {FunctionKey::PageUp, "pgup"}, {FunctionKey::Backspace, "backspace"}, {FunctionKey::Delete, "delete"},
      {FunctionKey::Enter, "enter"}, {FunctionKey::Home, "home"},           {FunctionKey::End, "end"},
  };
  for (const auto& [fk, text] : named) EXPECT_EQ(KeyFromFunction(fk).text, text);
}

TEST(TuiText, WidthWrapAndTruncate) {
  const std::string red = Sgr(false, false, 196);
  // Width is counted in terminal columns, not bytes: escape sequences take none, each box-drawing
  // character takes one, and each of the two CJK characters below takes two.
  EXPECT_EQ(LineWidth(red + "abc" + std::string(kReset)), 3);
  EXPECT_EQ(LineWidth("╭──╮"), 4);
  EXPECT_EQ(LineWidth("日本"), 4);
  struct Case {
    std::string in;
    int width;
    std::string out;
  };
  // A break drops the spaces around it: the first 17 columns fit in 20, and adding two spaces and
  // "[2]Rulesets" would make 30. A word longer than the width is cut hard (4+4+2), leading
  // indentation stays, and width 0 means no wrapping.
  const std::vector<Case> wraps = {
      {"corvd  [1]MCP Hub  [2]Rulesets", 20, "corvd  [1]MCP Hub\n[2]Rulesets"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"  → alpha, beta", 40, "  → alpha, beta"},
      {"one two", 3, "one\ntwo"},
      {"short", 0, "short"},
  };
  for (const auto& c : wraps) EXPECT_EQ(Wrap(c.in, c.width), c.out) << c.in;
  EXPECT_EQ(Plain(Truncate(red + "abcdef" + std::string(kReset), 3)), "abc");
  // The closing reset survives the cut.
  EXPECT_TRUE(Truncate(red + "abcdef" + std::string(kReset), 3).ends_with(kReset));
}

TEST(TuiStyle, BordersPaddingAndPlacement) {
  // Width and height measure the inside of the border, so 4 by 2 renders as 6 columns by 4 lines.
  auto box = Plain(Style{}.WithBorder(Border::Rounded).Width(4).Height(2).Render("ab"));
  EXPECT_EQ(box, "╭────╮\n│ab  │\n│    │\n╰────╯");
  // Padding takes rows first, then columns: one blank line above and below, and 2+1+2 = 5 columns
  // inside.
  auto thick = Plain(Style{}.WithBorder(Border::Thick).Padding(1, 2).Render("x"));
  EXPECT_EQ(thick, "┏━━━━━┓\n┃     ┃\n┃  x  ┃\n┃     ┃\n┗━━━━━┛");
  EXPECT_EQ(Place(5, 3, "x"), "     \n  x  \n     ");
  // A block larger than the area is left as it is.
  EXPECT_EQ(Place(1, 1, "abc"), "abc");
  EXPECT_EQ(Style{}.Bold().Foreground(212).Render("t"), "\x1b[1;38;5;212mt\x1b[0m");
}

std::vector<ListItem> Items(int n) {
  std::vector<ListItem> v;
  for (int i = 0; i < n; ++i)
    v.push_back({"x", std::to_string(i), "item " + std::to_string(i), "d", "item " + std::to_string(i)});
  return v;
}

TEST(TuiList, PagingAtHeights) {
  struct Case {
    int height;
    int perPage;
  };
  // Title (2 rows), page dots (1) and help (2) leave the rest to items of 2 rows and 1 blank.
  for (const auto& c : std::vector<Case>{{0, 1}, {5, 1}, {10, 2}, {20, 5}, {38, 11}}) {
    // The blank row is needed only between items: height 10 leaves 5 rows, which hold 2+1+2, so
    // two items fit. At least one item is kept per page even when no rows are left, as at heights
    // 0 and 5.
    List l("T");
    l.SetItems(Items(30));
    l.SetSize(60, c.height);
    EXPECT_EQ(l.PerPage(), c.perPage) << c.height;
    EXPECT_LE(static_cast<int>(SplitLines(l.View()).size()), std::max(c.height, 1)) << c.height;
  }
  List l("T");
  l.SetItems(Items(12));
  l.SetSize(40, 20);  // 5 per page
  EXPECT_EQ(l.PageCount(), 3);
  l.Update(Key("pgdown"));
  EXPECT_EQ(l.Cursor(), 5);
  l.Update(Key("l"));
  EXPECT_EQ(l.Cursor(), 10);
  l.Update(Key("right"));  // no page after the last
  EXPECT_EQ(l.Cursor(), 10);
  l.Update(Key("G"));
  EXPECT_EQ(l.Cursor(), 11);
  l.Update(Key("j"));
  EXPECT_EQ(l.Cursor(), 11);
  // Paging lands on the first item of the page instead of keeping the offset: 11 is the second
  // item of the last page, yet going back gives 5, not 6.
  l.Update(Key("b"));
  EXPECT_EQ(l.Cursor(), 5);
  l.Update(Key("g"));
  EXPECT_EQ(l.Cursor(), 0);
  l.Update(Key("k"));
  EXPECT_EQ(l.Cursor(), 0);
  EXPECT_NE(Plain(l.View()).find("item 4"), std::string::npos);
  // With 12 items no other title starts with "item 5", so a plain search is enough to show that
  // the second page is not drawn.
  EXPECT_EQ(Plain(l.View()).find("item 5"), std::string::npos);
}

TEST(TuiList, FilterHelpAndQuit) {
  List l("Rulesets");
  auto items = Items(12);
  items.push_back({"x", "a", "Alpha", "", "Alpha"});
  items.push_back({"header", "", "── head ──", "", ""});
  l.SetItems(items);
  l.SetSize(60, 30);
  l.Update(Key("/"));
  EXPECT_EQ(l.Filter(), List::FilterState::Filtering);
  // While the filter is being typed, letters are its text: "l" would otherwise turn the page.
  // Matching ignores case, so "alp" finds "Alpha".
  for (char c : std::string("alp")) l.Update(Key(std::string(1, c)));
  ASSERT_EQ(l.VisibleItems().size(), 1u);
  EXPECT_EQ(l.SelectedItem()->id, "a");
  EXPECT_NE(Plain(l.View()).find("Filter: alp"), std::string::npos);
  l.Update(Key("enter"));
  // Enter ends the typing but keeps the filter in force.
  EXPECT_EQ(l.Filter(), List::FilterState::FilterApplied);
  // esc clears an applied filter instead of quitting.
  EXPECT_FALSE(l.Update(Key("esc")));
  EXPECT_EQ(l.Filter(), List::FilterState::Unfiltered);
  EXPECT_EQ(l.VisibleItems().size(), 14u);
  // A cancelled filter leaves every item.
  l.Update(Key("/"));
  l.Update(Key("z"));
  EXPECT_TRUE(l.VisibleItems().empty());
  l.Update(Key("esc"));
  EXPECT_EQ(l.VisibleItems().size(), 14u);

  EXPECT_EQ(Plain(l.View()).find("close help"), std::string::npos);
  l.Update(Key("?"));
  EXPECT_NE(Plain(l.View()).find("close help"), std::string::npos);
  // esc closes the help first; with nothing open it quits, as q always does.
  EXPECT_FALSE(l.Update(Key("esc")));
  EXPECT_FALSE(l.FullHelp());
  l.Update(Key("?"));
  for (const char* quit : {"q", "esc"}) {
    // The first round quits with q while the help is still open; the second needs this extra esc
    // to close the help before esc can quit. Quitting is only a returned command, so the same list
    // can be used again.
    if (std::string(quit) == "esc") l.Update(Key("esc"));
    Cmd c = l.Update(Key(quit));
    ASSERT_TRUE(c) << quit;
    EXPECT_TRUE(As<QuitMsg>(c.run(base::Context::Background()))) << quit;
  }
  // Without filtering "/" is an ordinary key.
  List off("Hub");
  off.filteringEnabled = false;
  off.SetItems(Items(3));
  off.Update(Key("/"));
  EXPECT_EQ(off.Filter(), List::FilterState::Unfiltered);
}

TEST(TuiTextInput, PasswordEchoAndEditing) {
  TextInput in;
  in.password = true;
  in.placeholder = "secret value";
  EXPECT_NE(Plain(in.View()).find("secret value"), std::string::npos);
  in.Update(Key("x"));  // not focused: ignored
  EXPECT_EQ(in.Value(), "");
  in.Focus();
  for (char c : std::string("s3cr")) in.Update(Key(std::string(1, c)));
  // The edits run "s3cr", "s3c", cursor before the "c", then "Z" inserted there: "s3Zc".
  in.Update(Key("backspace"));
  in.Update(Key("left"));
  in.Update(Key("Z"));
  EXPECT_EQ(in.Value(), "s3Zc");
  const std::string shown = Plain(in.View());
  EXPECT_EQ(shown.find("s3Zc"), std::string::npos);
  // One star stands for each of the four characters, while Value() still returns the real text.
  EXPECT_NE(shown.find("> ****"), std::string::npos);
  in.Reset();
  EXPECT_EQ(in.Value(), "");
}

}  // namespace
}  // namespace corvd::tui
