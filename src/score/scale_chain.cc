#include "score/scale_chain.h"

#include "score/scale_stage.h"

namespace vok::score {

std::vector<std::pair<int, int>> PlanScales(int width, int height) {
  std::vector<std::pair<int, int>> sizes;
  if (width < kMinScaleSide || height < kMinScaleSide) return sizes;
  sizes.emplace_back(width, height);
  // A scale is computed when the one before it is at least kMinScaleSide on both sides, so
  // the coarsest may be smaller than that.
  while (sizes.size() < kMaxScales) {
    const auto [w, h] = sizes.back();
    if (w < kMinScaleSide || h < kMinScaleSide) break;
    sizes.emplace_back((w + 1) / 2, (h + 1) / 2);
  }
  return sizes;
}

ScaleChain::ScaleChain(int width, int height) {
  const auto sizes = PlanScales(width, height);
  stages_.resize(sizes.size());
  // Coarsest first, so each stage can point at the next.
  ScaleStage* next = nullptr;
  for (size_t i = sizes.size(); i-- > 0;) {
    stages_[i] = std::make_unique<ScaleStage>(sizes[i].first, sizes[i].second, next);
    next = stages_[i].get();
  }
}

ScaleChain::~ScaleChain() = default;

void ScaleChain::Push(const float* const original[3], const float* const distorted[3]) {
  stages_.front()->Push(original, distorted);
}

std::vector<ScalePools> ScaleChain::Finish() {
  stages_.front()->Finish();
  std::vector<ScalePools> pools;
  for (const auto& s : stages_) pools.push_back(s->pools());
  return pools;
}

}  // namespace vok::score
