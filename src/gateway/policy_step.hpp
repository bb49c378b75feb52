#pragma once
// The policy step of every tools/call of a proxy server: the stages of the road, in order.
#include <memory>
#include <vector>

#include "gateway/stages.hpp"

namespace corvd::gateway {

class PolicyStep {
 public:
  explicit PolicyStep(const RoadPorts& ports);
  // Runs the stages until one answers; the answer and the road taken are in call.
  void Run(ToolCall& call) const;

 private:
  std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace corvd::gateway
