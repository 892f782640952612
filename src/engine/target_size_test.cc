// The target-size search: the window, the quality bisection and the predicted dimension search,
// with injected size models and with fake encoders whose output sizes the tests choose, so every
// number of a search is known in advance. The real encoders run in the end-to-end tests.
#include "engine/target_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "engine/errors.h"
#include "engine/fake_tools.h"
#include "engine/pipeline.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::MustRead;
using testing::MustSh;
using testing::Names;
using testing::TempDir;

std::string Q(const std::string& s) { return testing::Quote(s); }

// A fake encoder whose n-th run (counted in `counter`) produces sizes[n-1] bytes, and fails
// with "exit status 3|broken" on run `failAt` (0: never). Runs past the list repeat its last
// size. `emit` is the shell code that writes $n bytes where the tool puts its result.
void AddSequenceFake(testing::FakeToolDir& bin, const std::string& tool,
                     const std::string& counter, const std::vector<int64_t>& sizes, int failAt,
                     const std::string& emit) {
  std::string table;
  for (size_t i = 0; i < sizes.size(); ++i) {
    table += (i + 1 == sizes.size() ? std::string("*") : std::to_string(i + 1)) + ") n=" +
             std::to_string(sizes[i]) + ";; ";
  }
  bin.Add(tool, "c=$(cat " + Q(counter) + " 2>/dev/null || echo 0); c=$((c + 1)); echo $c > " +
                    Q(counter) + "\n[ $c = " + std::to_string(failAt) +
                    " ] && { printf broken >&2; exit 3; }\ncase $c in " + table + "esac\n" + emit);
}

// Shell code for AddSequenceFake: a JPEG (`base` padded with zeros) on standard output.
std::string JpegOnStdout(const std::string& base) {
  return "cat " + Q(base) + "; head -c $((n - $(stat -c %s " + Q(base) + "))) /dev/zero";
}
// A GIF on standard output.
const std::string kGifOnStdout = "printf GIF89a; head -c $((n - 6)) /dev/zero";
// pngquant: the quantised file is the input, cut or padded to $n bytes.
const std::string kPngToOutput =
    "o=${2#--output=}; [ \"$1\" = \"$o\" ] || cp \"$1\" \"$o\"; truncate -s $n \"$o\"";
// cwebp and gif2webp: a WebP header padded to $n bytes.
const std::string kWebpToOutput =
    "while [ \"$1\" != -o ]; do shift; done; printf 'RIFF\\0\\0\\0\\0WEBPVP8 ' > \"$2\"; "
    "truncate -s $n \"$2\"";

// The encoded size of the worked example: a picture whose longer side is L pixels encodes to
// 20,000 + 2,980,000 x (L / 4000)^2 bytes, truncated.
int64_t ModelSize(int64_t w, int64_t h) {
  const double L = static_cast<double>(std::max(w, h));
  return static_cast<int64_t>(20000 + 2980000 * (L / 4000) * (L / 4000));
}

class TargetSize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    MustSh("convert -size 4000x3000 xc:gray -quality 30 " + Q(big()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A 4000 x 3000 JPEG.
  static std::string big() { return *dir_ / "big.jpg"; }

  static TempDir* dir_;
};
TempDir* TargetSize::dir_ = nullptr;

// The worked example, with the size model in place of the encoder: the attempts, the result and
// every console line.
TEST_F(TargetSize, WorkedExampleOfTheDimensionSearch) {
  std::vector<std::pair<int64_t, int64_t>> attempts;
  ChangeSize model = [&](int64_t w, int64_t h) {
    attempts.emplace_back(w, h);
    int64_t size = ModelSize(w, h);
    return SizeAttempt{ByteVec(size, 'x'), size, std::nullopt};
  };
  ConsoleCapture console;
  SearchResult r = targetSizePredictSearch(big(), 950000, 50000, model, predictScaleJPEG);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(r.out.size(), 969607u);
  EXPECT_EQ(attempts, (std::vector<std::pair<int64_t, int64_t>>{
                          {3960, 2970}, {1819, 1364}, {2365, 1774}, {2258, 1693}}));
  EXPECT_EQ(console.text(),
            "percentValue min:0.000000 max:4000.000000 ps:0.454828 mid:1819.310347 "
            "initMax:4000.000000\n"
            "n: 2940698 targetSize: 950000 tolerantSize: 50000 mid,min,max: 1819.310346699216 0 "
            "4000 rs: 636256\n"
            "percentValue min:1819.310347 max:4000.000000 ps:0.591426 mid:2365.703327 "
            "initMax:4000.000000\n"
            "n: 2940698 targetSize: 950000 tolerantSize: 50000 mid,min,max: 2365.7033267925085 "
            "1819.310346699216 4000 rs: 1061738\n"
            "percentValue min:1819.310347 max:2365.703327 ps:0.564629 mid:2258.514042 "
            "initMax:4000.000000\n"
            "n: 2940698 targetSize: 950000 tolerantSize: 50000 mid,min,max: 2258.5140421610545 "
            "1819.310346699216 2365.7033267925085 rs: 969607\n");
}

// The same example through the pipeline and the JPEG strategy: the real scaler makes each
// attempt, a fake cjpeg-mod encodes it to the model's size for the width it reads.
TEST_F(TargetSize, WorkedExampleThroughThePipeline) {
  testing::WorkingFakes fakes;
  TempDir dir;
  const std::string dims = fakes.fixtures / "dims.log";
  fakes.bin.Add("cjpeg-mod",
                "set -- $(identify -ping -format '%w %h' \"$last\"); w=$1; h=$2; "
                "echo \"${w}x$h $(basename \"$last\")\" >> " + Q(dims) + "; "
                "[ $w -gt $h ] && L=$w || L=$h; n=$((20000 + 2980000 * L * L / 16000000)); " +
                    JpegOnStdout(fakes.jpeg_result));
  fs::copy_file(big(), dir / "photo.jpg");
  CompressOptions o;
  o.targetSize = 1000000;
  ConsoleCapture console;
  Status st = doCompress(fakes.engine(), "jpg", "", dir / "photo.jpg", dir / "photo.jpg", o);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(*getFileSize(dir / "photo.jpg"), 969607);
  EXPECT_EQ(dir.List(), Names{"photo.jpg"});  // no side file left
  // The normal encode at full size, then the four attempts, each read from the side file
  // named after the run's temporary input name.
  const ByteVec logBytes = MustRead(dims);
  const std::string log(logBytes.begin(), logBytes.end());
  const std::string side = testing::kUUID + "\\.jpgtry\\.jpg";
  EXPECT_TRUE(std::regex_match(log, std::regex("4000x3000 " + testing::kUUID + "\\.jpg\n"
                                               "3960x2970 " + side + "\n1819x1364 " + side +
                                               "\n2365x1774 " + side + "\n2258x1693 " + side +
                                               "\n")))
      << log;
  EXPECT_NE(console.text().find("mid,min,max: 2258.5140421610545 1819.310346699216 "
                                "2365.7033267925085 rs: 969607\n"),
            std::string::npos)
      << console.text();
}

// Stops of the dimension search other than a result inside the window.
TEST_F(TargetSize, DimensionSearchEnds) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;  // of the attempts in order; the last one repeats
    int failAt;                  // 1-based attempt that fails; 0: none
    std::string want;            // error text; "" for success
    int64_t wantSize;            // size of the result on success
    size_t wantAttempts;
  } cases[] = {
      // Every attempt too big: the bracket closes below 10 pixels with nothing at or below
      // the requested size, which is no result: the not-found code with the latest size.
      {"all too big", {5000000}, 0, "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,5000000", 0, 6},
      {"all too big, shrinking", {5000000, 3000000, 2000000, 1100000}, 0,
       "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,1100000", 0, 0},
      // A first attempt below the window and every larger one too big: the first is kept.
      {"first below, then too big", {600000, 1500000}, 0, "", 600000, 0},
      {"first attempt fails", {5000000}, 1, "exit status 3", 0, 1},
      // A tool failure on the third attempt: the latest too-big size, or the first attempt's
      // when no later one was too big.
      {"fails after a too-big attempt", {1900000, 1200000, 0}, 3, "exit status 3,1200000", 0, 3},
      {"fails after a too-small attempt", {1900000, 500000, 0}, 3, "exit status 3,1900000", 0, 3},
      // An empty first result leaves nothing to deliver.
      {"empty first result", {0}, 0, "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND", 0, 1},
  };
  testing::LogMute mute;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t n = 0;
    ChangeSize change = [&](int64_t, int64_t) {
      ++n;
      if (static_cast<int>(n) == c.failAt) return SizeAttempt{{}, 0, Error::New("exit status 3")};
      int64_t size = c.sizes[std::min(n, c.sizes.size()) - 1];
      return SizeAttempt{ByteVec(size, 'x'), size, std::nullopt};
    };
    SearchResult r = targetSizePredictSearch(big(), 950000, 50000, change, predictScaleJPEG);
    if (c.wantAttempts > 0) {
      EXPECT_EQ(n, c.wantAttempts);
    }
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.err->text();
      EXPECT_EQ(static_cast<int64_t>(r.out.size()), c.wantSize);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->text(), c.want);
    }
  }
  SearchResult missing = targetSizePredictSearch(
      *dir_ / "missing.jpg", 950000, 50000, [](int64_t, int64_t) { return SizeAttempt{}; },
      predictScaleJPEG);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err->text().find("no such file"), std::string::npos) << missing.err->text();
}

// A strategy with chosen sizes: the first result and whether a search starts.
class ScriptedStrategy : public ICompress {
 public:
  int64_t normalSize = 0;
  bool normalWritesFile = false;
  std::optional<Error> normalError;
  std::optional<Error> searchError;
  mutable int searches = 0;
  mutable int64_t seenTolerance = -1;

  SearchResult findBestQuality(const std::string&, int64_t, int64_t tolerantSize, float,
                               float) const override {
    return search(tolerantSize);
  }
  SearchResult findBestSizeWith(const std::string&, const std::string&, int64_t,
                                int64_t tolerantSize, PredictScale) const override {
    return search(tolerantSize);
  }
  PredictScale sizeModel() const override { return predictScaleJPEG; }
  SearchResult tryNormalCompress(const std::string&, const std::string& output,
                                 const CompressOption*) const override {
    ByteVec bytes(normalSize, 'n');
    if (normalWritesFile) {
      EXPECT_TRUE(WriteFile(output, bytes).has_value());
      return SearchResult{{}, true, normalError};
    }
    return SearchResult{bytes, false, normalError};
  }

 private:
  SearchResult search(int64_t tolerantSize) const {
    ++searches;
    seenTolerance = tolerantSize;
    return SearchResult{ByteVec(7, 's'), false, searchError};
  }
};

// The window's edges for requests as the pipeline turns them into targetFileSize and tolerance.
TEST(CompressTargetSizeWindow, FirstResultAgainstTheWindow) {
  struct Case {
    uint64_t request;
    int64_t normal;
    bool searches;
  } cases[] = {
      {19, 18, false},  // targetFileSize 18, tolerantSize 0: only 18 is inside
      {19, 17, false},  // too small: kept, never a search upwards
      {19, 19, true},
      {1000000, 950000, false},
      {1000000, 1000000, false},  // the upper edge is the request itself
      {1000000, 900000, false},   // the lower edge, 90 %
      {1000000, 400000, false},   // too small, kept
      {1000000, 1000001, true},
      {123456, 123455, false},
      {123456, 123456, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + " / " + std::to_string(c.normal));
    for (bool inFile : {false, true}) {
      TempDir dir;
      CompressOptions o;
      o.targetSize = c.request;
      TargetSizeRequest req = targetSizeRequest(o, "png");
      ScriptedStrategy s;
      s.normalSize = c.normal;
      s.normalWritesFile = inFile;
      SearchResult r = CompressTargetSize(dir / "in", dir / "out", req.targetFileSize,
                                          req.tolerance, nullptr, s);
      ASSERT_TRUE(r.ok()) << r.err->text();
      EXPECT_EQ(s.searches, c.searches ? 1 : 0);
      EXPECT_EQ(*getFileSize(dir / "out"), c.searches ? 7 : c.normal);
    }
  }
  // The tolerance the search is given.
  for (auto [request, tolerant] : {std::pair<uint64_t, int64_t>{19, 0}, {1000000, 50000},
                                   {123456, 6172}, {100000, 5000}}) {
    TempDir dir;
    CompressOptions o;
    o.targetSize = request;
    TargetSizeRequest req = targetSizeRequest(o, "jpg");
    ScriptedStrategy s;
    s.normalSize = static_cast<int64_t>(request) + 1;
    ASSERT_TRUE(CompressTargetSize(dir / "in", dir / "out", req.targetFileSize, req.tolerance,
                                   nullptr, s)
                    .ok());
    EXPECT_EQ(s.seenTolerance, tolerant) << request;
  }
}

TEST(CompressTargetSizeWindow, FailuresAndTheOutputFile) {
  TempDir dir;
  const std::string out = dir / "out";
  // A request of 1 byte: nothing runs, the output is not touched.
  {
    CompressOptions o;
    o.targetSize = 1;
    TargetSizeRequest req = targetSizeRequest(o, "jpg");
    ScriptedStrategy s;
    s.normalWritesFile = true;
    SearchResult r = CompressTargetSize(dir / "in", out, req.targetFileSize, req.tolerance,
                                        nullptr, s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err->Is(errorTargetSizeRequired));
    EXPECT_FALSE(fs::exists(out));
  }
  // A failed search deletes the output; a failed first compression leaves it to the caller.
  for (bool searchFails : {true, false}) {
    ScriptedStrategy s;
    s.normalWritesFile = true;
    s.normalSize = searchFails ? 2000 : 10;
    (searchFails ? s.searchError : s.normalError) = Error::New("broken");
    SearchResult r = CompressTargetSize(dir / "in", out, 950, 0.05 / 0.95, nullptr, s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->text(), "broken");
    EXPECT_EQ(fs::exists(out), !searchFails) << searchFails;
  }
  // Fixed dimensions choose the quality search, otherwise the dimension search.
  ScriptedStrategy s;
  s.normalSize = 2000;
  CompressOption fixed{.targetWidth = 10, .targetHeight = 10, .initQuality = 67,
                       .minQuality = 20, .maxQuality = 100};
  CompressOption half = fixed;
  half.targetHeight = 0;
  for (const CompressOption* o : {&fixed, &half}) {
    ASSERT_TRUE(CompressTargetSize(dir / "in", out, 950, 0.05 / 0.95, o, s).ok());
  }
  EXPECT_EQ(s.searches, 2);
}

// The quality bisection of the JPEG strategy with fixed dimensions: qualities tried, console
// lines, result and error, with a fake cjpeg-mod that encodes quality q to a chosen size.
TEST(QualitySearch, Bisection) {
  struct Case {
    const char* name;
    std::string sizes;  // shell: sets n from the quality in $q
    std::vector<std::string> qualities;
    std::string want;  // error text, "" for success
    int64_t wantSize;
  } cases[] = {
      {"all too big", "n=$((1500000 + q * 1000))", {"67", "60", "40", "30", "25", "22"},
       "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,1522000", 0},
      {"all too small", "n=$((100000 + q * 1000 + (q == 67) * 2000000))",
       {"67", "60", "80", "90", "95", "97"}, "", 197000},
      {"60, 40, 50", "case $q in 60) n=1120000;; 40) n=880000;; 50) n=1000000;; *) n=3000000;; esac",
       {"67", "60", "40", "50"}, "", 1000000},
      {"tool fails on the third encode",
       "[ $q = 30 ] && { printf broken >&2; exit 3; }; n=2000000",
       {"67", "60", "40", "30"}, "exit status 3|broken,2000000", 0},
  };
  testing::LogMute mute;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WorkingFakes fakes;
    TempDir dir;
    testing::MakeCameraJpeg(dir / "photo.jpg", 64, 48);
    fakes.bin.Add("cjpeg-mod", "q=$4; " + c.sizes + "; " + JpegOnStdout(fakes.jpeg_result));
    CompressOption option{.targetWidth = 32, .targetHeight = 24, .initQuality = 67,
                          .minQuality = 20, .maxQuality = 100};
    std::string out = dir / "photo.out";
    SearchResult r = CompressTargetSize(dir / "photo.jpg", out, 950000, 0.05 / 0.95, &option,
                                        CompressJPEGTargetSize());
    std::vector<std::string> tried;
    for (const auto& call : fakes.bin.Calls("cjpeg-mod")) {
      tried.push_back(call[3]);
      EXPECT_EQ(call.back(), out);  // the scaled picture at the requested size is searched
    }
    EXPECT_EQ(tried, c.qualities);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.err->text();
      EXPECT_EQ(*getFileSize(out), c.wantSize);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->text(), c.want);
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(dir.List().size(), c.want.empty() ? 2u : 1u);
  }
  // The console trace of one bisection.
  testing::WorkingFakes fakes;
  TempDir dir;
  testing::MakeCameraJpeg(dir / "photo.jpg", 64, 48);
  fakes.bin.Add("cjpeg-mod", "q=$4; n=$((1500000 + q * 1000)); " + JpegOnStdout(fakes.jpeg_result));
  ConsoleCapture console;
  CompressJPEGTargetSize().findBestQuality(dir / "photo.jpg", 950000, 50000, 20, 100);
  EXPECT_EQ(console.text(),
            "n: 1560000 targetSize: 950000 tolerantSize: 50000 mid,min,max: 60 20 100\n"
            "n: 1540000 targetSize: 950000 tolerantSize: 50000 mid,min,max: 40 20 60\n"
            "n: 1530000 targetSize: 950000 tolerantSize: 50000 mid,min,max: 30 20 40\n"
            "n: 1525000 targetSize: 950000 tolerantSize: 50000 mid,min,max: 25 20 30\n"
            "n: 1522000 targetSize: 950000 tolerantSize: 50000 mid,min,max: 22.5 20 25\n");
}

// PNG and GIF have no quality to search: with fixed dimensions whose result is too big, the
// run fails and leaves nothing but the untouched original.
TEST(TargetSizePipeline, FixedDimensionsWithoutAQualityToSearch) {
  testing::WorkingFakes fakes;
  TempDir src;
  MustSh("convert -seed 2 -size 120x90 plasma:fractal " + Q(src / "a.png"));
  MustSh("convert -seed 2 -size 120x90 plasma:fractal " + Q(src / "a.gif"));
  struct Case {
    std::string format, target;
  } cases[] = {{"png", ""}, {"gif", ""}, {"png", "webp_lossy"}, {"gif", "webp_lossless"}};
  testing::LogMute mute;
  for (const auto& c : cases) {
    for (bool inPlace : {true, false}) {
      SCOPED_TRACE(c.format + " " + c.target + (inPlace ? " in place" : " to a directory"));
      TempDir dir, outDir;
      std::string in = dir / ("a." + c.format);
      fs::copy_file(src / ("a." + c.format), in);
      ByteVec before = MustRead(in);
      CompressOptions o;
      o.targetSize = 10;  // every fake result is larger
      o.targetWidth = 60;
      o.targetHeight = 45;
      Status st = doCompress(fakes.engine(), c.format, c.target, in, inPlace ? in : outDir / "a", o);
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(errorNoQualityFound)) << st.error().text();
      EXPECT_EQ(MustRead(in), before);
      EXPECT_EQ(dir.List(), Names{"a." + c.format});
      EXPECT_EQ(outDir.List(), Names{});
    }
  }
}

// A tool failure on the third attempt of the dimension search, for each strategy: the error
// ends in the latest too-big size, and no side file or partial result is left.
TEST(TargetSizePipeline, ToolFailureDuringTheDimensionSearch) {
  TempDir src;
  testing::MakeCameraJpeg(src / "a.jpg", 400, 300);
  MustSh("convert -seed 4 -size 400x300 plasma:fractal " + Q(src / "a.png"));
  MustSh("convert -seed 4 -size 400x300 plasma:fractal " + Q(src / "a.gif"));
  struct Case {
    std::string format, target, tool, emit;
  } cases[] = {
      {"jpg", "", "cjpeg-mod", ""},
      {"png", "", "pngquant-mod", kPngToOutput},
      {"gif", "", "gifsicle", kGifOnStdout},
      {"jpg", "webp_lossy", "cwebp", kWebpToOutput},
      {"png", "webp_lossless", "cwebp", kWebpToOutput},
      {"gif", "webp_lossy", "gif2webp", kWebpToOutput},
  };
  struct Sizes {
    std::vector<int64_t> sizes;  // normal, first attempt, second attempt; the third fails
    std::string suffix;
  } sequences[] = {{{2000000, 1900000, 1200000, 0}, ",1200000"},
                   {{2000000, 1900000, 500000, 0}, ",1900000"}};
  testing::LogMute mute;
  for (const auto& c : cases) {
    for (const auto& seq : sequences) {
      SCOPED_TRACE(c.format + " " + c.target + seq.suffix);
      testing::WorkingFakes fakes;
      TempDir dir;
      std::string emit = c.emit.empty() ? JpegOnStdout(fakes.jpeg_result) : c.emit;
      AddSequenceFake(fakes.bin, c.tool, fakes.fixtures / "count", seq.sizes, 4, emit);
      std::string in = dir / ("a." + c.format);
      fs::copy_file(src / ("a." + c.format), in);
      ByteVec before = MustRead(in);
      CompressOptions o;
      o.targetSize = 1000000;
      Status st = doCompress(fakes.engine(), c.format, c.target, in, in, o);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), "exit status 3|broken" + seq.suffix);
      EXPECT_EQ(fakes.Runs(c.tool), 4u);
      EXPECT_EQ(MustRead(in), before);
      EXPECT_EQ(dir.List(), Names{"a." + c.format});
    }
  }
}

// The PNG search decodes its source once: the fake quantiser takes the input away after the
// first attempt, and the later attempts still work. When the bracket closes after too-big
// attempts, the result is the latest one below the limit, not the most recent attempt.
TEST(TargetSizePipeline, PngSearchDecodesOnceAndKeepsTheResultBelowTheLimit) {
  testing::WorkingFakes fakes;
  TempDir dir, out;
  const std::string in = dir / "wide.png";
  MustSh("convert -size 200x100 gradient:red-blue " + Q(in));
  fakes.bin.Add("pngquant-mod", "case \"$1\" in *try.png) mv -f " + Q(in) + " " +
                                    Q(in + ".away") + " 2>/dev/null;; esac; " +
                                    "o=${2#--output=}; [ \"$1\" = \"$o\" ] || cp \"$1\" \"$o\"");
  // Both recompressors (the source may carry colour chunks, the attempts do not) set the
  // sizes, counted together.
  for (const char* tool : {"advpng", "advdef"}) {
    AddSequenceFake(fakes.bin, tool, fakes.fixtures / "count", {200000, 200000, 80000, 101000},
                    0, "truncate -s $n \"$last\"");
  }
  ConsoleCapture console;
  SearchResult r = CompressTargetSize(in, out / "r.png", 95000, 0.05 / 0.95, nullptr,
                                      CompressPNGTargetSize());
  ASSERT_TRUE(r.ok()) << r.err->text() << console.text();
  EXPECT_EQ(*getFileSize(out / "r.png"), 80000);
  EXPECT_GE(fakes.Runs("advpng") + fakes.Runs("advdef"), 5u) << console.text();
  EXPECT_EQ(out.List(), Names{"r.png"});
  EXPECT_EQ(dir.List(), Names{"wide.png.away"});
}

// A target size with a WebP format gives a WebP file inside the window; the attempts are
// scaled in the source format into side files next to the run's temporary names.
TEST(TargetSizePipeline, WebpTarget) {
  testing::WorkingFakes fakes;
  TempDir dir;
  testing::MakeCameraJpeg(dir / "photo.jpg", 400, 300);
  AddSequenceFake(fakes.bin, "cwebp", fakes.fixtures / "count", {200000, 190000, 95000}, 0,
                  kWebpToOutput);
  CompressOptions o;
  o.targetSize = 100000;
  o.format = "webp_lossy";
  testing::LogMute mute;
  Status st = doCompress(fakes.engine(), "jpg", "webp_lossy", dir / "photo.jpg", dir / "photo.jpg.webp", o);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(*getFileSize(dir / "photo.jpg.webp"), 95000);
  EXPECT_EQ(dir.List(), (Names{"photo.jpg", "photo.jpg.webp"}));
  auto calls = fakes.bin.Calls("cwebp");
  ASSERT_EQ(calls.size(), 3u);
  const std::string tmp = dir.path() + "/" + testing::kUUID + "\\.jpg";
  EXPECT_TRUE(std::regex_match(calls[0].back(), std::regex(tmp))) << calls[0].back();
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_EQ(calls[i].size(), 6u);
    EXPECT_EQ(calls[i], (std::vector<std::string>{"-metadata", "exif,icc", "-o", calls[i][3], "--",
                                                  calls[i][5]}));
    EXPECT_TRUE(std::regex_match(calls[i][5], std::regex(tmp + "try\\.jpg"))) << calls[i][5];
    EXPECT_TRUE(std::regex_match(calls[i][3], std::regex(tmp + "\\.outtry\\.webp"))) << calls[i][3];
  }
}

TEST(SizeModels, Constants) {
  struct Case {
    PredictScale f;
    double a, b;
  } cases[] = {{predictScaleJPEG, 1.01190624, 1.44925458},
               {predictScalePNG, 1.01152825, 1.67680171},
               {predictScaleGif, 1.01232135, 1.54651664}};
  for (const auto& c : cases) {
    for (double scale : {0.1, 0.5, 0.99}) {
      double size = c.a * std::pow(scale, c.b);
      EXPECT_NEAR(c.f(size), scale, 1e-12);
    }
  }
  EXPECT_EQ(formatShortest(22.5f), "22.5");
  EXPECT_EQ(formatShortest(0.1f), "0.1");
  EXPECT_EQ(formatShortest(0.1), "0.1");
  EXPECT_EQ(formatShortest(1e6), "1000000");
  EXPECT_EQ(formatShortest(1e22), "1e+22");
  EXPECT_EQ(formatFixed6(1819.310346699216), "1819.310347");
}

}  // namespace
}  // namespace vok
