#include "score/score_files.h"

#include "base/file.h"
#include "score/ssimulacra2.h"
#include "score/webp_decode.h"

namespace vok::score {

Result<Image> DecodeForScore(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  if (IsWebP(*data)) return DecodeWebP(*data);
  return DecodeImageBytes(*data);
}

Result<double> ScoreFiles(const std::string& original, const std::string& distorted) {
  auto a = DecodeForScore(original);
  if (!a) return Fail(a.error());
  auto b = DecodeForScore(distorted);
  if (!b) return Fail(b.error());
  return Ssimulacra2(*a, *b);
}

}  // namespace vok::score
