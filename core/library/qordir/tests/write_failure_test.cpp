// A write that fails at any step of the safe writer leaves the document
// that was there whole and readable, and no temporary file behind.

#include "fixture.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/library/qordir/settings.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_files::SafeFs;
using qor_testkit::read_file;

// Each of the five writers runs with each of the four steps failing, twenty runs in all, over
// documents that are saved once before the loop. A run therefore starts from what the runs before
// it left on disk.
TEST_F(QordirTest, AFailedStepLeavesTheOldDocument) {
  const fs::path data = paths.root / "appdata";
  FamilyJson family = sample_family(device(1));
  Settings settings;
  AppConfig config{"/p", device(1).text(), "i", std::nullopt, std::nullopt};
  DeletedHere deleted;
  deleted.insert(Hash32{}, DeletedPhoto{1, "a", 2, std::nullopt});

  // The lambdas hold references to the locals above, and `reads_as_before` compares the file with
  // them. A writer must change a copy, never the local itself, or the comparison would expect the
  // wrong document.
  struct Writer {
    const char* name;
    fs::path file;
    std::function<Result<void>(const SafeFs&)> write;
    std::function<bool()> reads_as_before;
  };
  const std::vector<Writer> writers = {
      {"family.json", paths.family_json,
       [&](const SafeFs& s) {
         FamilyJson changed = family;
         changed.role = "viewer";
         return s.write_json(paths.family_json, changed);
       },
       [&] { return read_json<FamilyJson>(paths.family_json).value() == family; }},
      {"settings.json", paths.settings_json,
       [&](const SafeFs& s) {
         Settings changed;
         changed.trash_days = 1;
         return s.write_json(paths.settings_json, changed);
       },
       [&] { return read_json<Settings>(paths.settings_json).value() == settings; }},
      {"settings.json edit", paths.settings_json,
       [&](const SafeFs& s) {
         return set_recovery_words_mark(s, paths.settings_json, RecoveryWordsMark::saved);
       },
       [&] { return read_json<Settings>(paths.settings_json).value() == settings; }},
      {"config.json", data / "config.json",
       [&](const SafeFs& s) { return write_terms(data, "2026-10-12", 5, s); },
       [&] { return read_app_config(data).value() == config; }},
      {"deleted-here.json", paths.deleted_here,
       [&](const SafeFs& s) {
         DeletedHere more = deleted;
         more.insert(Hash32{{9}}, DeletedPhoto{3, "b", 4, std::nullopt});
         return more.save(paths.deleted_here, s);
       },
       [&] {
         return DeletedHere::load(paths.deleted_here).value().records() == deleted.records();
       }},
  };
  // These saves go through `sfs` without the failing hook, so every writer finds an earlier
  // document to preserve.
  ASSERT_TRUE(sfs.write_json(paths.family_json, family).has_value());
  ASSERT_TRUE(sfs.write_json(paths.settings_json, settings).has_value());
  ASSERT_TRUE(write_app_config(data, config, sfs).has_value());
  ASSERT_TRUE(deleted.save(paths.deleted_here, sfs).has_value());

  for (const auto& w : writers) {
    // The names must match those the hook receives: with a name that never comes up, nothing
    // fails, the write succeeds and the assertion on `r` stops the test.
    for (const char* failing : {"write", "sync", "read back", "rename"}) {
      SCOPED_TRACE(std::string(w.name) + " failing at " + failing);
      const std::string before = read_file(w.file);
      // An empty error code lets a step go on; only the step named by `failing` reports an I/O
      // error.
      const SafeFs broken = sfs.with_step_hook([&](std::string_view step, const fs::path&) {
        return step == failing ? std::make_error_code(std::errc::io_error) : std::error_code();
      });
      auto r = w.write(broken);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(read_file(w.file), before);
      EXPECT_TRUE(w.reads_as_before());
      // `concat` adds to the whole name, giving "family.json.tmp"; replacing the extension would
      // look for "family.tmp".
      EXPECT_FALSE(fs::exists(fs::path(w.file).concat(".tmp")));
    }
  }
}
