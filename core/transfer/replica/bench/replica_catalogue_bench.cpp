// A Viewer's catalogue pass (`pull_catalogue_with`) from a Photo home of
// 200,000 photos, the index filled as the index benchmarks fill theirs, of
// which 2,000 spread over the months have a small (320 px) preview there
// as a file: the serving side's own handler answers over real QUIC on
// 127.0.0.1. Reported: the first pass into an empty Viewer library (s,
// items/s, the small previews it brought), then the unchanged second pass
// in ms, whose years all agree so that no month is listed again (checked
// outside the timing). Beside it the sqlite3 tool inserting the same rows
// the first pass stored (the Viewer's photos and viewer_catalogue rows,
// dumped from its index) into tables of the same shape (their tables,
// indexes and the photos triggers with the meta row they count in) in one
// transaction, with the index's journal_mode and synchronous settings:
// wall clock of the whole tool run, best of three. The ratio is the first
// pass's time over that.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_family.hpp"
#include "bench_library.hpp"
#include "qor/async/blocking.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/library/replica/buckets.hpp"
#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/picture.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/replica/compare.hpp"
#include "qor/transfer/replica/viewer.hpp"
#include "serve_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace rx = qor_library::replica;
using qor_library::core::Library;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kPhotos = qor_library::index::bench::kPhotos;
// Every hundredth photo keeps its small preview at the Photo home.
constexpr int kSmallEvery = 100;
constexpr std::size_t kSmallPreviews = kPhotos / kSmallEvery;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "replica_catalogue_bench: %s failed\n", what);
    std::exit(1);
  }
}

qor_record::ids::DeviceId device(std::uint8_t fill) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(fill);
  return d;
}

Library open_library(const fs::path& folder, std::uint8_t me, const char* role) {
  qor_library::qordir::QorPaths paths{folder};
  fs::create_directories(paths.root);
  auto family = qor_library::core::bench::bench_family(device(me));
  family.role = role;
  const auto sfs = qor_files::SafeFs::make(qor_clock::SystemClock::shared());
  must(sfs.write_json(paths.family_json, family).has_value(), "family.json");
  qor_library::core::LibraryConfig c;
  c.photo_folder = folder;
  c.engine_version = "bench";
  c.host = "bench";
  c.device = device(me);
  c.known = true;
  c.seams.warm_readers = false;
  auto opened = Library::open_with(std::move(c), {}, false);
  must(opened.has_value(), "opening a library");
  return std::move(opened->library);
}

// Wall-clock seconds of one sqlite3 run on `db` with `script` as its input.
double sqlite3_seconds(const fs::path& db, const fs::path& script) {
  const auto t0 = Steady::now();
  const auto r = qor_testkit::run_command("sqlite3 -bail '" + db.string() + "' < '" +
                                          script.string() + "' > /dev/null");
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  if (r.status != 0) std::fprintf(stderr, "%s", r.err.c_str());
  must(r.status == 0, "sqlite3");
  return seconds;
}

std::string sqlite3_out(const fs::path& db, const std::string& sql) {
  const auto r =
      qor_testkit::run_command("sqlite3 -readonly '" + db.string() + "' \"" + sql + "\"");
  must(r.status == 0, "sqlite3 query");
  return r.out;
}

struct Catalogue {
  qor_testkit::TempDir dir{"qor-replica-catalogue-bench"};
  std::optional<Library> home;
  std::vector<rx::Bucket> home_years;
  std::size_t home_months = 0;

  Catalogue() {
    home.emplace(open_library(dir.path() / "Home", 9, "photo_home"));
    // The fill's local times are UTC: their offset says so, so that the
    // Viewer puts each photo in the Photo home's month. Only every
    // hundredth photo keeps its small preview.
    const std::string keep = fmt::format(
        "UPDATE photos SET capture_offset_min = 0;"
        "DELETE FROM previews WHERE px = 320 AND hash IN (SELECT hash FROM photos WHERE "
        "(capture_ms - 1600000000000) / 600000 % {} != 0);",
        kSmallEvery);
    auto filled = home->with_index([&](qor_library::index::Index& ix) {
      auto& c = ix.conn();
      auto r = c.exec(qor_library::index::bench::library_fill_sql());
      if (r) r = c.exec(keep);
      if (r) r = c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      return r;
    });
    must(filled.has_value(), "fill");
    auto items = home->replica_items();
    must(items.has_value() && items->size() == kPhotos, "the Photo home's items");
    home_years = rx::buckets(*items, rx::Level::year);
    home_months = rx::buckets(*items, rx::Level::month).size();

    // The small previews as files, as the serving side sends only those
    // it finds whole.
    std::vector<qor_library::index::PreviewRow> rows;
    for (const auto& it : *items) {
      if ((it.previews & rx::preview_bits::kSmall) == 0) continue;
      const auto seed = static_cast<std::uint32_t>(rows.size());
      const auto picture = qor_testkit::test_photo(320, 240, seed);
      const auto jpeg = qor_media::jpegenc::encode_rgb(320, 240, picture.rgb, 80);
      must(jpeg.has_value(), "a small preview");
      const fs::path file = qor_media::previews::preview_path(home->paths().previews, it.hash, 320);
      fs::create_directories(file.parent_path());
      std::FILE* f = std::fopen(file.c_str(), "wb");
      must(f != nullptr && std::fwrite(jpeg->data(), 1, jpeg->size(), f) == jpeg->size(),
           "writing a small preview");
      std::fclose(f);
      rows.push_back({it.hash, 320, jpeg->size(), 1, 1'700'000'000'000});
    }
    must(rows.size() == kSmallPreviews, "the small previews");
    auto sized =
        home->with_index([&](qor_library::index::Index& ix) { return ix.upsert_previews(rows); });
    must(sized.has_value(), "the small previews' sizes");
  }

  struct Passes {
    double first_s = 0;
    qor_transfer::replica::PullReport first;
    double second_ms = 0;
    qor_transfer::replica::PullReport second;
    std::size_t years_again = 0;
    std::size_t months_again = 0;
    fs::path viewer_index;
  };

  // Both passes into a fresh, empty Viewer library, which is closed after.
  Passes passes() {
    const fs::path viewer_folder = dir.path() / "Viewer";
    fs::remove_all(viewer_folder);
    Passes out;
    Library viewer = open_library(viewer_folder, 1, "viewer");
    must(viewer.is_viewer(), "a Viewer library");
    out.viewer_index = viewer.index_path();
    {
      replica_test::SessionPair pair{qor_clock::ManualClock::shared()};
      qor_async::configure_blocking_pool(pair.ioc, 4);
      auto pass = [&](qor_transfer::replica::PullReport& report) {
        pair.connect(replica_test::kViewerCode);
        auto serving = qor_async::spawn(
            pair.ioc.get_executor(), qor_transfer::replica::ReplicaHandler(
                                         qor_transfer::replica::role::photo_home, *home, pair.clock)
                                         .serve(std::move(*pair.home)));
        pair.home.reset();
        const auto t0 = Steady::now();
        auto r = pair.run(qor_transfer::replica::pull_catalogue_with(
                              std::move(*pair.puller), viewer, pair.pclock,
                              qor_transfer::replica::kSmallPreviewLimit, nullptr, false),
                          std::chrono::seconds(1800));
        const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
        pair.puller.reset();
        if (!r) std::fprintf(stderr, "replica_catalogue_bench: %s\n", r.error().message().c_str());
        must(r.has_value() && r->complete, "a complete pass");
        report = *r;
        while (!serving.is_finished()) pair.ioc.run_for(std::chrono::milliseconds(2));
        return seconds;
      };
      out.first_s = pass(out.first);
      must(out.first.catalogue_added == kPhotos, "every photo in the catalogue");
      must(out.first.small_previews == kSmallPreviews, "every small preview brought");
      out.second_ms = pass(out.second) * 1000.0;
      must(out.second.catalogue_added == 0 && out.second.small_previews_asked == 0,
           "an unchanged second pass");
    }
    // Outside the timing: the Viewer's years agree with the Photo home's,
    // so that its second pass asked for no month.
    auto own = viewer.viewer_items();
    must(own.has_value() && own->size() == kPhotos, "the Viewer's items");
    const auto years = qor_transfer::replica::years_to_ask(*own, home_years, {});
    out.years_again = years.size();
    if (!years.empty()) {
      auto home_items = home->replica_items();
      must(home_items.has_value(), "the Photo home's items");
      const auto months = rx::buckets(*home_items, rx::Level::month, years);
      out.months_again = qor_transfer::replica::months_to_list(*own, years, months, {}).size();
    }
    return out;
  }

  // The sqlite3 tool inserting the rows the first pass stored in the
  // Viewer's index into tables of their shape, in one transaction: best of
  // three, in seconds.
  double sqlite3_insert_seconds(const fs::path& viewer_index) {
    const fs::path rows = dir.path() / "rows.sql", schema = dir.path() / "schema.sql";
    const fs::path dump = dir.path() / "dump.sql", insert = dir.path() / "insert.sql";
    {
      std::ofstream out(dump);
      out << ".output " << rows.string() << "\n"
          << ".mode insert photos\nSELECT * FROM photos;\n"
          << ".mode insert viewer_catalogue\nSELECT * FROM viewer_catalogue;\n";
    }
    {
      std::ofstream out(schema);
      out << "PRAGMA journal_mode = WAL;\n"
          << sqlite3_out(viewer_index,
                         "SELECT sql || ';' FROM sqlite_master WHERE tbl_name IN ('photos', "
                         "'viewer_catalogue', 'meta') AND sql IS NOT NULL ORDER BY CASE type "
                         "WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END")
          << "INSERT INTO meta (key, value) VALUES ('rows_version', '0');\n";
    }
    {
      std::ofstream out(insert);
      out << "PRAGMA synchronous = NORMAL;\nBEGIN;\n.read " << rows.string() << "\nCOMMIT;\n";
    }
    const auto r = qor_testkit::run_command("sqlite3 -readonly -bail '" + viewer_index.string() +
                                            "' < '" + dump.string() + "'");
    must(r.status == 0, "dumping the Viewer's rows");
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
      const fs::path db = dir.path() / "yardstick.sqlite";
      for (const char* end : {"", "-wal", "-shm"}) fs::remove(db.string() + end);
      (void)sqlite3_seconds(db, schema);
      best = std::min(best, sqlite3_seconds(db, insert));
      const std::string counts =
          sqlite3_out(db,
                      "SELECT (SELECT count(*) FROM photos) || ' ' || (SELECT count(*) FROM "
                      "viewer_catalogue)");
      must(counts == fmt::format("{0} {0}\n", kPhotos), "the sqlite3 tool's rows");
    }
    return best;
  }
};

void BM_ViewerCatalogue200k(benchmark::State& state) {
  static Catalogue b;
  for (auto _ : state) {
    const auto p = b.passes();
    const double theirs = b.sqlite3_insert_seconds(p.viewer_index);
    state.SetIterationTime(p.first_s);
    state.counters["first_pass_s"] = p.first_s;
    state.counters["items_per_s"] = static_cast<double>(p.first.catalogue_added) / p.first_s;
    state.counters["months"] = static_cast<double>(b.home_months);
    state.counters["small_previews"] = static_cast<double>(p.first.small_previews);
    state.counters["second_pass_ms"] = p.second_ms;
    state.counters["years_differing_after"] = static_cast<double>(p.years_again);
    state.counters["months_listed_again"] = static_cast<double>(p.months_again);
    state.counters["sqlite3_insert_s"] = theirs;
    state.counters["ratio_first_pass_vs_sqlite3"] = p.first_s / theirs;
  }
}
BENCHMARK(BM_ViewerCatalogue200k)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
