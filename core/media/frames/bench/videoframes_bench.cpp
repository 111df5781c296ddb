// A video's still frame on a 1080p H.264 clip, beside the ffmpeg tool
// grabbing the same moment to raw RGB in the same run (its process start
// included).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qor/media/frames/ffmpeg.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// 12 s of 1080p at 30 frames a second with a key frame every 2 s, made
// once per run: our grab lands at 1.2 s, the tenth of the duration.
struct Clip {
  fs::path dir =
      fs::temp_directory_path() / ("qor-videoframes-bench-" + std::to_string(::getpid()));
  fs::path path = dir / "clip.mp4";
  bool ok = false;
  Clip() {
    fs::create_directories(dir);
    const std::string cmd =
        std::string(kFfmpeg) +
        " -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=12 "
        "-c:v libx264 -g 60 -pix_fmt yuv420p '" +
        path.string() + "'";
    ok = ::access(kFfmpeg, X_OK) == 0 && std::system(cmd.c_str()) == 0;
  }
  ~Clip() { fs::remove_all(dir); }
};

const Clip& clip() {
  static const Clip c;
  return c;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The tool with one decoding thread, as our grab runs.
double run_ffmpeg(const Clip& c) {
  const std::string cmd = std::string(kFfmpeg) +
                          " -nostdin -loglevel error -y -threads 1 -ss 1.2 -i '" + c.path.string() +
                          "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" +
                          (c.dir / "frame.rgb").string() + "'";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(t0);
  return rc == 0 ? s : -1;
}

void BM_GrabBesideFfmpeg1080p(benchmark::State& state) {
  const auto& c = clip();
  if (!c.ok) {
    state.SkipWithError("ffmpeg missing or failed: run scripts/setup");
    return;
  }
  qor_media::frames::ffmpeg::FfmpegFrames source;
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto frame = source.frame(c.path);
    const double o = seconds_since(t0);
    benchmark::DoNotOptimize(frame);
    const double t = run_ffmpeg(c);
    if (!frame || t < 0) {
      state.SkipWithError("a grab failed");
      return;
    }
    ours += o;
    tool += t;
    state.SetIterationTime(o);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["ffmpeg_ms"] = tool / n * 1000;
  state.counters["ours_per_ffmpeg"] = ours / tool;
}
BENCHMARK(BM_GrabBesideFfmpeg1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
