/*
 * Shows a window of height_ lines onto split content. Changes of content, size or position all end
 * in SetYOffset, which keeps the offset in range, so View can index from it directly.
 */
#include "cmd/corvd/tui/viewport.hpp"

#include <algorithm>

#include "cmd/corvd/tui/text.hpp"

namespace corvd::tui {

void Viewport::SetContent(const std::string& content) {
  lines_ = SplitLines(content);
  // A final line break does not open another line.
  if (lines_.size() > 1 && lines_.back().empty()) lines_.pop_back();
  SetYOffset(yOffset_);
}

void Viewport::SetSize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  SetYOffset(yOffset_);
}

void Viewport::SetYOffset(int y) {
  // With 10 lines and a height of 4 the last offset is 6. The inner max covers content shorter
  // than the window, where std::clamp would otherwise get an upper bound below its lower one.
  yOffset_ = std::clamp(y, 0, std::max(LineCount() - height_, 0));
}

Cmd Viewport::Update(const Msg& msg) {
  const auto* k = As<KeyMsg>(msg);
  if (!k) return {};
  const std::string& t = k->text;
  if (t == "up" || t == "k")
    SetYOffset(yOffset_ - 1);
  else if (t == "down" || t == "j")
    SetYOffset(yOffset_ + 1);
  else if (t == "pgup" || t == "b")
    SetYOffset(yOffset_ - height_);
  else if (t == "pgdown" || t == "f" || t == " ")
    SetYOffset(yOffset_ + height_);
  else if (t == "u")
    SetYOffset(yOffset_ - height_ / 2);
  else if (t == "d")
    SetYOffset(yOffset_ + height_ / 2);
  else if (t == "home" || t == "g")
    SetYOffset(0);
  else if (t == "end" || t == "G")
    SetYOffset(LineCount());
  return {};
}

std::string Viewport::View() const {
  std::vector<std::string> out;
  for (int i = 0; i < height_; ++i) {
    const int at = yOffset_ + i;
    // Truncate may stop a column short before a wide rune, so PadRight has to come after it.
    out.push_back(at < LineCount() ? PadRight(Truncate(lines_[static_cast<std::size_t>(at)], width_), width_)
                                   : std::string(static_cast<std::size_t>(width_), ' '));
  }
  return JoinLines(out);
}

}  // namespace corvd::tui
