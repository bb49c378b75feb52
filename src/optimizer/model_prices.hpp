#pragma once
// The model price table that values saved tokens: US dollars per million tokens.
#include <string>
#include <string_view>
#include <vector>

namespace corvd::optimizer {

struct ModelPricing {
  double InputPerM = 0;
  double OutputPerM = 0;
};

struct ModelPrice {
  std::string_view model;
  ModelPricing pricing;
};

// The models in their fixed order, "unknown" last.
const std::vector<ModelPrice>& ModelPrices();
// The model's prices; a model the table lacks reads the "unknown" row.
ModelPricing PriceOf(std::string_view model);
bool IsKnownModel(std::string_view model);

// The model that values savings when none is set.
inline constexpr std::string_view kDefaultMonitorModel = "claude-sonnet-4";

}  // namespace corvd::optimizer
