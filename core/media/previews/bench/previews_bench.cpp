// Preview making on a 24-megapixel photo, beside vipsthumbnail doing the
// same job on the same file in the same run (its process start included),
// and the encoder alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/media/previews/decode.hpp"
#include "qor/media/previews/make.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/picture.hpp"

namespace fs = std::filesystem;
using namespace qor_media::previews;

namespace {

constexpr const char* kVips = "/usr/bin/vipsthumbnail";

// A 6000 × 4000 photo-like JPEG, written once per run.
struct Photo {
  fs::path dir = fs::temp_directory_path() / ("qor-previews-bench-" + std::to_string(::getpid()));
  fs::path path = dir / "in.jpg";
  std::vector<std::uint8_t> bytes;

  Photo() {
    fs::create_directories(dir);
    const auto p = qor_testkit::test_photo(6000, 4000, 4);
    const auto jpeg = qor_media::jpegenc::encode_rgb(p.width, p.height, p.rgb, 92);
    bytes = *jpeg;
    qor_testkit::write_file(path, std::string(bytes.begin(), bytes.end()));
  }
  ~Photo() { fs::remove_all(dir); }
};

const Photo& photo() {
  static const Photo p;
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `one_thread` holds vips to one worker thread, as ours runs.
double run_vips(const Photo& p, bool one_thread) {
  const std::string cmd = std::string(one_thread ? "VIPS_CONCURRENCY=1 " : "") + kVips + " '" +
                          p.path.string() + "' -s 1600 -o '" + (p.dir / "vips.jpg").string() +
                          "[Q=80]'";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(t0);
  return rc == 0 ? s : -1;
}

// Both previews from the file, one thread.
void BM_MakeFromJpeg24MP(benchmark::State& state) {
  const auto& p = photo();
  for (auto _ : state) {
    auto made = make_from_jpeg(p.path, 1);
    if (!made) state.SkipWithError(made.error().message().c_str());
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_MakeFromJpeg24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two kinds of scale choice: any eighth the decoder offers, or halvings only.
void BM_DecodeAndMake24MP(benchmark::State& state) {
  const auto& p = photo();
  const auto steps = state.range(0) == 0 ? ScaleSteps::any : ScaleSteps::halvings;
  state.SetLabel(state.range(0) == 0 ? "any eighth" : "halvings only");
  for (auto _ : state) {
    auto rgb = decode_jpeg_bytes(p.bytes, kLargeSize, steps);
    if (!rgb) state.SkipWithError(rgb.error().message().c_str());
    auto made = previews_from_rgb(*rgb, 1);
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_DecodeAndMake24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeOnly24MP(benchmark::State& state) {
  const auto& p = photo();
  const auto steps = state.range(0) == 0 ? ScaleSteps::any : ScaleSteps::halvings;
  state.SetLabel(state.range(0) == 0 ? "any eighth" : "halvings only");
  for (auto _ : state) {
    auto rgb = decode_jpeg_bytes(p.bytes, kLargeSize, steps);
    benchmark::DoNotOptimize(rgb);
  }
}
BENCHMARK(BM_DecodeOnly24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ours and vipsthumbnail in turn on the same file; the counters give each
// one's ms per photo and ours / vips.
void BM_BesideVipsthumbnail(benchmark::State& state) {
  if (::access(kVips, X_OK) != 0) {
    state.SkipWithError("vipsthumbnail missing: run scripts/setup");
    return;
  }
  const auto& p = photo();
  state.SetLabel(state.range(0) == 1 ? "vips on one thread" : "vips as it comes");
  double ours = 0, vips = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto made = make_from_jpeg(p.path, 1);
    const double o = seconds_since(t0);
    benchmark::DoNotOptimize(made);
    const double v = run_vips(p, state.range(0) == 1);
    if (!made || v < 0) {
      state.SkipWithError("a preview maker failed");
      return;
    }
    ours += o;
    vips += v;
    state.SetIterationTime(o);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["vips_ms"] = vips / n * 1000;
  state.counters["ours_per_vips"] = ours / vips;
}
BENCHMARK(BM_BesideVipsthumbnail)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The encoder alone on a large preview's worth of pixels.
void BM_EncodeRgb(benchmark::State& state) {
  const auto pic = qor_testkit::test_photo(1600, 1200, 2);
  for (auto _ : state) {
    auto jpeg = qor_media::jpegenc::encode_rgb(pic.width, pic.height, pic.rgb, kPreviewQuality);
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["MP_per_s"] = benchmark::Counter(
      static_cast<double>(pic.width) * pic.height / 1e6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeRgb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
