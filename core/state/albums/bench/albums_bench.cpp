// The album list on a 200,000-photo index of 5 people over 10 years, with
// the bundled place data: `albums_of` cold (rows read, hashed and the
// album logic run), warm (nothing changed: one stamp read) and after a new
// 320 px preview only (covers chosen again on a copy); and reading plus
// hashing the photo rows beside the sqlite3 tool selecting the same
// columns of the same file to /dev/null in the same run, as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "qor/album/offline/offline.hpp"
#include "qor/library/core/create.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
using qor_library::core::Library;
using qor_state::AlbumList;
using Steady = std::chrono::steady_clock;

constexpr int kPhotos = 200'000;
constexpr int kPeople = 5;
constexpr std::int64_t kStart = 1'420'070'400'000;  // 2015-01-01
// Ten years of 365 days in milliseconds. Divided by kPhotos this is exactly 1,576,800, so the
// photos lie evenly about 26 minutes apart.
constexpr std::int64_t kTenYears = 315'360'000'000;
// Used for the warm calls, the row reads and the sqlite3 rounds alike, so their medians rest on
// equally many samples.
constexpr int kRounds = 20;

// Ends the process on a failed step, because timings taken after one would mean nothing.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "albums_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Supplies the album list with a library, place data and a clock, and answers the rest as a
// computer without family record, node or event bus would.
class BenchSources final : public qor_state::AlbumSources {
 public:
  explicit BenchSources(Library library) : lib_(std::move(library)) {
    // The place data is loaded here, while the fixture is built, so its loading time stays out of
    // the cold figure.
    auto loaded = qor_album::offline::OfflineGeo::bundled();
    must(loaded.has_value(), "place data");
    geo_ = std::make_shared<const qor_album::offline::OfflineGeo>(std::move(*loaded));
  }
  std::optional<Library> open_library() const override { return lib_; }
  std::expected<Library, qor_api::errors::ApiError> library() const override { return lib_; }
  std::optional<qor_net::shared::SharedRecord> family_record() const override {
    return std::nullopt;
  }
  std::expected<qor_record::ids::DeviceId, qor_api::errors::ApiError> node_device() const override {
    return std::unexpected(qor_api::errors::ApiError::precondition_failed("no node"));
  }
  std::expected<std::shared_ptr<const qor_album::geo::Geo>, std::string> geocoder() const override {
    return geo_;
  }
  std::shared_ptr<qor_api::events::EventBus> events() const override { return nullptr; }
  qor_clock::SharedClock clock() const override { return qor_clock::SystemClock::shared(); }
  std::shared_ptr<const void> hold() const override { return nullptr; }

 private:
  Library lib_;
  std::shared_ptr<const qor_album::geo::Geo> geo_;
};

// Homes in five cities; every sixth week a week away in one of six others.
struct Place {
  double lat, lng;
};
// Indexed by person, so the number of rows must match kPeople.
constexpr Place kHomes[kPeople] = {
    {48.137, 11.575}, {52.520, 13.405}, {50.110, 8.682}, {53.551, 9.993}, {51.227, 6.773}};
constexpr Place kAway[] = {{41.903, 12.496}, {48.857, 2.352},  {40.417, -3.704},
                           {38.722, -9.139}, {59.329, 18.069}, {37.983, 23.727}};

// Builds the whole index once, before any timing starts.
struct Fixture {
  // Declared first because folder is derived from it, and because members are destroyed in reverse
  // order: the list and the library go before the directory does.
  qor_testkit::TempDir dir{"qor-albums-bench"};
  fs::path folder = dir.path() / "Photos";
  std::optional<Library> library;
  std::shared_ptr<AlbumList> list;
  // A sample of the photo hashes, from which the benchmark picks one to give a preview.
  std::vector<qor_record::ids::Hash32> hashes;

  Fixture() {
    qor_library::core::LibraryConfig c;
    c.photo_folder = folder;
    c.engine_version = "bench";
    c.clock = qor_clock::SystemClock::shared();
    c.host = "bench";
    qor_library::core::NewFamily f;
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "Bench";
    f.role = "photo_home";
    f.key_ref = nlohmann::json{{"store", "file"}, {"id", 1}};
    auto made = Library::create(std::move(c), f, {});
    must(made.has_value(), "library");
    library.emplace(std::move(made->library));
    auto w = library->with_index([&](ix::Index& index) {
      // One transaction around all the inserts spares a commit for each of the 200,000 rows; the
      // first failing row ends it with its error.
      return index.with_tx([&](ix::Index& tx) -> ix::Result<void> {
        for (int i = 0; i < kPhotos; ++i) {
          // People take turns, so each has 40,000 photos spread over the full ten years.
          const int who = i % kPeople;
          const std::int64_t t = kStart + kTenYears / kPhotos * i;
          const std::int64_t week = (t - kStart) / 604'800'000;
          // Weeks 0, 6, 12 and so on are away weeks. Week 6 gives index 1 and week 36 comes round
          // to index 0 again. All five people are in the same place in such a week.
          const Place at = week % 6 == 0 ? kAway[(week / 6) % 6] : kHomes[who];
          ix::PhotoRow row;
          row.hash.bytes.fill(0x3c);
          // Multiplying by an odd number modulo 2^32 maps different i to different values, so no
          // two photos share a hash, while neighbouring photos land far apart in hash order.
          for (int b = 0; b < 4; ++b)
            row.hash.bytes[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b));
          row.hash.bytes[4] = static_cast<std::uint8_t>(i >> 16);
          row.size = 2'000'000;
          row.person.emplace();
          row.person->bytes.fill(static_cast<std::uint8_t>(who + 1));
          row.source_device.emplace();
          row.source_device->bytes.fill(static_cast<std::uint8_t>(who + 1));
          row.source = 1;
          row.media = 1;
          row.original_name = "IMG_" + std::to_string(i) + ".JPG";
          row.capture_ms = t;
          row.capture_offset_min = 60;
          // Shifts the point by up to 0.0006 degrees so that photos of one place do not all
          // coincide. The index stores degrees times ten million: 41.9033 becomes about
          // 419,033,000.
          row.lat_e7 = static_cast<std::int64_t>((at.lat + (i % 7) * 1e-4) * 1e7);
          row.lon_e7 = static_cast<std::int64_t>((at.lng + (i % 5) * 1e-4) * 1e7);
          row.received_ms = t;
          row.status = 1;
          if (auto r = tx.upsert_photo(row); !r) return r;
          // Every hundredth photo gives 2,000 hashes in capture order.
          if (i % 100 == 0) hashes.push_back(row.hash);
        }
        return {};
      });
    });
    must(w.has_value(), "fill");
    list = AlbumList::make(std::make_shared<BenchSources>(*library));
  }
};

// sqlite3's own timing of the rows read, per round.
std::vector<double> sqlite_rounds(const fs::path& dir, const fs::path& index) {
  // The statements go through a script file, so one sqlite3 process runs all rounds on an open
  // database.
  const auto script = dir / "rows.sql";
  {
    std::ofstream out(script);
    // The rows are discarded, while the timer lines are expected on standard output, where they
    // are parsed below.
    out << ".timer on\n.output /dev/null\n";
    for (int i = 0; i < kRounds; ++i)
      for (int status : {1, 3, 2})
        out << "SELECT hash, capture_ms, capture_offset_min, lat_e7, lon_e7, person, "
               "source_device FROM photos WHERE status = "
            << status << " ORDER BY capture_ms DESC, hash DESC;\n";
  }
  auto r = qor_testkit::run_command("/usr/bin/sqlite3 -readonly '" + index.string() + "' < '" +
                                    script.string() + "'");
  must(r.status == 0, "sqlite3");
  std::vector<double> each;
  // The tool reports seconds; the loop turns them into milliseconds to match ms_since.
  const std::regex real("Run Time: real ([0-9.]+)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), real), end; it != end; ++it)
    each.push_back(std::stod((*it)[1]) * 1e3);
  // Twenty rounds of three statements must give 60 timings. A missing one would shift the groups
  // of three and mix the rounds.
  must(each.size() == 3 * kRounds, "sqlite3 timer");
  std::vector<double> rounds;
  // One round is the sum over the three status values, since together they cover the rows being
  // compared.
  for (std::size_t i = 0; i + 2 < each.size(); i += 3)
    rounds.push_back(each[i] + each[i + 1] + each[i + 2]);
  return rounds;
}

// Takes a copy so that the caller's samples keep their order, and needs at least one value. With
// 20 samples it returns the eleventh smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Albums(benchmark::State& st) {
  Fixture fx;
  for (auto _ : st) {
    // The list has not been asked before, so this call does all the work.
    auto t0 = Steady::now();
    auto cold = fx.list->albums_of(false);
    const double cold_ms = ms_since(t0);
    must(cold.has_value(), "cold");
    std::vector<double> warm;
    for (int i = 0; i < kRounds; ++i) {
      t0 = Steady::now();
      // The result is not used otherwise; DoNotOptimize keeps the compiler from dropping it.
      benchmark::DoNotOptimize(fx.list->albums_of(false));
      warm.push_back(ms_since(t0));
    }
    ix::PreviewRow p;
    // The middle sample is photo 100,000, halfway through the ten years.
    p.hash = fx.hashes[fx.hashes.size() / 2];
    p.px = 320;
    p.bytes = 1;
    must(fx.library->with_index([&](ix::Index& i) { return i.insert_preview_if_absent(p); })
             .has_value(),
         "preview");
    t0 = Steady::now();
    auto covers = fx.list->albums_of(false);
    const double covers_ms = ms_since(t0);
    // A count of one shows that the album logic ran in the cold call alone; if the preview had
    // caused a second run, the figure would measure something else.
    must(covers.has_value() && fx.list->album_runs() == 1, "covers only");

    std::vector<double> ours;
    for (int i = 0; i < kRounds; ++i) {
      t0 = Steady::now();
      benchmark::DoNotOptimize(fx.list->read_photo_rows(*fx.library));
      ours.push_back(ms_since(t0));
    }
    // Taken right after the list's own reads and from the same index file, so both sides find
    // similar conditions for the ratio.
    const auto theirs = sqlite_rounds(fx.dir.path(), fx.library->index_path());
    std::printf("albums: %zu; cold %.0f ms, warm %.3f ms, previews only %.1f ms\n",
                (*cold)->rows.size(), cold_ms, median(warm), covers_ms);
    std::printf("rows read and hashed %.1f ms, sqlite3 select %.1f ms, ratio %.2f\n", median(ours),
                median(theirs), median(ours) / median(theirs));
    st.counters["cold_ms"] = cold_ms;
    st.counters["warm_ms"] = median(warm);
    st.counters["previews_only_ms"] = covers_ms;
    st.counters["rows_ms"] = median(ours);
    st.counters["sqlite3_ms"] = median(theirs);
    st.counters["ratio"] = median(ours) / median(theirs);
  }
}
// One iteration, because the fixture is made once per run: a second pass would find the list
// already filled and the preview already present, and its cold figure would be a warm one.
BENCHMARK(BM_Albums)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
