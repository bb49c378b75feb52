#pragma once
// A scrolling text area: shows height lines of its content from a top offset.
#include <string>
#include <vector>

#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui {

class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height) : width_(width), height_(height) {}

  void SetContent(const std::string& content);
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  int YOffset() const { return yOffset_; }
  // Clamped to the scrollable range.
  void SetYOffset(int y);
  int LineCount() const { return static_cast<int>(lines_.size()); }

  // Scroll keys: up/k, down/j, pgup/b, pgdown/f/space, u and d for half a page, home/g, end/G.
  Cmd Update(const Msg& msg);
  // Exactly height lines, each cut to the width.
  std::string View() const;

 private:
  int width_ = 0, height_ = 0, yOffset_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace corvd::tui
