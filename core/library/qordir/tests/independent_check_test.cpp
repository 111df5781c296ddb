// The documents as written must be exactly what Python's own JSON module
// makes of them: same indentation, same escapes, same numbers, text kept
// as UTF-8, members in the written order (sorted for a free-value edit).

#include "fixture.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/library/qordir/settings.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_testkit::read_file;

TEST_F(QordirTest, WrittenDocumentsMatchPython) {
  FamilyJson family = sample_family(device(4));
  family.key_ref = {{"z", nullptr},
                    {"a", {1, -2, 0.5, true, "t\u00e9\t\x01/\x7f\u2028"}},
                    {"empty", nlohmann::json::object()}};
  ASSERT_TRUE(sfs.write_json(paths.family_json, family).has_value());

  Settings settings;
  settings.disk_guard.min_free_gb = 0.1;
  settings.view_cache_gb = 1e-5;
  settings.trash_days = 18446744073709551615u;
  settings.recovery_words = RecoveryWordsMark::saved;
  ASSERT_TRUE(sfs.write_json(paths.settings_json, settings).has_value());

  const fs::path data = dir.path() / "data";
  AppConfig config{"/home/Åsa/Bilder \"familj\"", device(4).text(), family.folder_instance,
                   "2026-10-12", 1'780'272'000'000};
  ASSERT_TRUE(write_app_config(data, config, sfs).has_value());

  DeletedHere deleted;
  Hash32 h;
  h.bytes.fill(0x3c);
  deleted.insert(h, DeletedPhoto{4096, "Åsa/Kamera/2026/06/IMG\\1.JPG", 17, device(5).text()});
  h.bytes.fill(0x01);
  deleted.insert(h, DeletedPhoto{0, "x\ny.jpg", 0, std::nullopt});
  ASSERT_TRUE(deleted.save(paths.deleted_here, sfs).has_value());

  const std::vector<fs::path> files{paths.family_json, paths.settings_json, data / "config.json",
                                    paths.deleted_here};
  const auto python = python_reencoded(files, false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_EQ(read_file(files[i]), python[i]);
  }

  // The one-member edit writes a free value, its keys sorted.
  ASSERT_TRUE(
      set_recovery_words_mark(sfs, paths.settings_json, RecoveryWordsMark::pending).has_value());
  EXPECT_EQ(read_file(paths.settings_json), python_reencoded({paths.settings_json}, true).at(0));
}
