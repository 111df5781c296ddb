// Reading the facts of a folder of photos and videos, beside exiftool
// reading the same files in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qor/media/metadata/facts.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 40 photos with full EXIF and 10 movies with metadata keys.
constexpr const char* kMake = R"sh(
set -e
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1024x768 -frames:v 1 p.jpg
exiftool -q -overwrite_original "-DateTimeOriginal=2024:05:06 08:01:02" -SubSecTimeOriginal=123 \
  -OffsetTimeOriginal=+02:00 -GPSLatitude=33.8688 -GPSLatitudeRef=S -GPSLongitude=151.2093 \
  -GPSLongitudeRef=W -GPSDateStamp=2024:05:06 -GPSTimeStamp=06:01:02 -Orientation#=6 -Make=Canon p.jpg
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:d=2 -c:v libx264 -pix_fmt yuv420p \
  -movflags use_metadata_tags -metadata com.apple.quicktime.creationdate=2024-05-06T10:01:02+0200 \
  -metadata com.apple.quicktime.location.ISO6709=+40.7484-073.9857/ m.mov
for i in $(seq 1 40); do cp p.jpg p$i.jpg; done
for i in $(seq 1 10); do cp m.mov m$i.mov; done
rm p.jpg m.mov
)sh";

// The constructor does all the set-up: it makes the files, lists them and times exiftool on them,
// so both readers see the same folder.
struct Corpus {
  qor_testkit::TempDir dir{"qor-media-bench"};
  std::vector<fs::path> files;
  double exiftool_s = 0;  // one exiftool run over the folder

  Corpus() {
    const std::string script = (dir.path() / "make.sh").string();
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kMake, f);
    std::fclose(f);
    // The script runs under set -e, so a failed ffmpeg or exiftool command gives a nonzero status
    // and ends the program before a partial folder is measured.
    if (std::system(("cd '" + dir.str() + "' && bash make.sh").c_str()) != 0) std::abort();
    // Removed before the listing, which leaves the 40 photos and 10 movies as the only entries.
    fs::remove(script);
    for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path());
    // The time covers the whole exiftool process, start-up included, with its output discarded.
    const auto t0 = Clock::now();
    if (std::system(("exiftool -q -fast2 -n -j '" + dir.str() + "' >/dev/null").c_str()) != 0)
      std::abort();
    exiftool_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_ReadFactsFolder(benchmark::State& state) {
  // Google Benchmark may call this function several times while it settles the iteration count.
  // The static keeps the folder and the exiftool time from being made again, and it is built
  // before the clock below starts.
  static Corpus corpus;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    for (const auto& p : corpus.files) benchmark::DoNotOptimize(qor_media::metadata::read_facts(p));
  }
  // Seconds for one pass over the folder, the same unit as exiftool_s.
  const double ours_s =
      std::chrono::duration<double>(Clock::now() - t0).count() / state.iterations();
  // kIsRate divides the count by the measured time: 20 iterations over 50 files count as 1000
  // files.
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(corpus.files.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["exiftool_s"] = corpus.exiftool_s;
  // How many times faster than exiftool over the same folder.
  state.counters["x_exiftool"] = corpus.exiftool_s / ours_s;
}
BENCHMARK(BM_ReadFactsFolder)->Unit(benchmark::kMillisecond);

}  // namespace
