/*
 * Looks up model prices by exact name in one small fixed table, scanned from the front.
 */
#include "optimizer/model_prices.hpp"

namespace corvd::optimizer {

const std::vector<ModelPrice>& ModelPrices() {
  static const std::vector<ModelPrice> prices = {
      {"claude-opus-4", {15.0, 75.0}},  {"claude-sonnet-4", {3.0, 15.0}},  {"claude-haiku-4", {0.8, 4.0}},
      {"gpt-4o", {2.5, 10.0}},          {"gpt-4.1", {2.0, 8.0}},           {"gpt-4.1-mini", {0.4, 1.6}},
      {"gemini-2.5-pro", {1.25, 10.0}}, {"gemini-2.5-flash", {0.15, 0.6}}, {"unknown", {3.0, 15.0}},
  };
  return prices;
}

// The name "unknown" is itself a row, so it counts as known.
bool IsKnownModel(std::string_view model) {
  for (const auto& p : ModelPrices())
    if (p.model == model) return true;
  return false;
}

ModelPricing PriceOf(std::string_view model) {
  for (const auto& p : ModelPrices())
    if (p.model == model) return p.pricing;
  // Relies on "unknown" staying the last row; a row added after it would become the fallback.
  return ModelPrices().back().pricing;
}

}  // namespace corvd::optimizer
