// The comparison runs on the library's writer, under its lock, as the
// library's scan operation runs it.

#include "qor/library/scan/compare.hpp"
#include "qor/library/scan/places.hpp"

#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "support.hpp"

namespace qor_library::scan::testing {
namespace {

using qor_library::index::FileRow;
namespace state = qor_library::index::file_state;

// Opens a real library on the test folder. Tests put files on disk and rows in the index
// independently of each other, so any mismatch between the two can be set up without running
// earlier scans.
class CompareTest : public ScanTest {
 protected:
  void SetUp() override {
    const qor_library::qordir::QorPaths paths(root());
    fs::create_directories(paths.root);
    qor_library::qordir::FamilyJson f;
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "Family";
    // The same device id goes into the library's configuration below, so the folder and the
    // library opening it agree on the device.
    f.device = me().text();
    f.role = "photo_home";
    f.folder_instance = "0123456789abcdef0fedcba987654321";
    f.created_ms = 1'780'000'000'000;
    f.key_ref = nullptr;
    f.fs = "ext4";
    f.album_folders = "none";
    f.app_version = "0.1.0";
    f.written_ms = 1'780'000'000'500;
    // Written before the library is opened, so that opening finds a folder already set up.
    ASSERT_TRUE(qor_files::SafeFs::make(clock).write_json(paths.family_json, f).has_value());
    qor_library::core::LibraryConfig c;
    c.photo_folder = root();
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    c.device = me();
    c.known = true;
    c.seams.warm_readers = false;
    auto opened = qor_library::core::Library::open_with(std::move(c), {}, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    lib_.emplace(std::move(opened->library));
  }

  static qor_record::ids::DeviceId me() {
    qor_record::ids::DeviceId d;
    d.bytes.fill(1);
    return d;
  }

  // Writes a row directly and returns its id. The hash is a placeholder not computed from any
  // file, which is enough because the comparison looks at whether a hash is known, not at the
  // content. Only a gone row gets a start time here; a missing one is stored without it.
  std::int64_t insert(const std::string& rel, std::uint8_t st, std::uint64_t size,
                      std::int64_t mtime, bool hashed) {
    FileRow row;
    row.rel_path = rel;
    row.area = area_of(rel, owners());
    row.size = size;
    row.mtime_ms = mtime;
    row.state = st;
    if (hashed) row.hash = qor_record::ids::Hash32{};
    if (st == state::kGone) row.gone_since_ms = 1;
    return lib_->with_index([&](qor_library::index::Index& ix) { return ix.insert_file(row); })
        .value();
  }

  // The listing is made first, outside the index call; only the comparison runs inside it. An
  // incomplete listing fails the test, since files left out of it would look gone.
  std::expected<Prepared, qor_files::error::IndexError> compare_now(const Scope& scope) {
    Listing listing = list(context(), scope);
    EXPECT_TRUE(listing.complete);
    return lib_->with_index(
        [&](qor_library::index::Index& ix) { return compare(ix, std::move(listing)); });
  }

  static std::vector<std::string> paths_of_rows(const std::vector<FileRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.rel_path);
    return out;
  }

  // Filled at the end of SetUp, because a library exists only once opening has succeeded.
  std::optional<qor_library::core::Library> lib_;
};

// Each file name tells its case. Size, time and a known hash must all fit for a row to count as
// unchanged, and a gone or missing row whose file is back needs a new look even when all three
// fit.
TEST_F(CompareTest, SizeTimeAndAKnownHashAloneDecide) {
  constexpr std::int64_t t = 1'700'000'000'000;
  put("Grandma/same.jpg", "12345", t);
  put("Grandma/unhashed.jpg", "12345", t);
  // Six bytes against the five in the row; the time is equal, so size alone decides.
  put("Grandma/resized.jpg", "123456", t);
  // One millisecond is enough to count as changed.
  put("Grandma/touched.jpg", "12345", t + 1);
  put("Grandma/back.jpg", "12345", t);
  put("Grandma/missing-back.jpg", "12345", t);
  put("Grandma/changed-content.jpg", "12345", t);
  put("Grandma/new.jpg", "n", t);
  const auto same = insert("Grandma/same.jpg", state::kPresent, 5, t, true);
  // A row in the changed state whose file has not changed since is left as it is, like a present
  // one.
  const auto changed_content = insert("Grandma/changed-content.jpg", state::kChanged, 5, t, true);
  insert("Grandma/unhashed.jpg", state::kPresent, 5, t, false);
  insert("Grandma/resized.jpg", state::kPresent, 5, t, true);
  insert("Grandma/touched.jpg", state::kPresent, 5, t, true);
  insert("Grandma/back.jpg", state::kGone, 5, t, true);
  insert("Grandma/missing-back.jpg", state::kMissing, 5, t, true);
  const auto gone = insert("Grandma/gone.jpg", state::kPresent, 5, t, true);
  const auto gone_changed = insert("Grandma/gone-changed.jpg", state::kChanged, 5, t, true);
  // Rows already gone or missing, with still no file, must show up in no list; the gone list is
  // for rows that lost their file since the last scan.
  insert("Grandma/still-gone.jpg", state::kGone, 5, t, true);
  insert("Grandma/still-missing.jpg", state::kMissing, 5, t, true);

  const auto prepared = compare_now(Scope::all());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  auto same_ids = prepared->same;
  // Ids and paths are sorted before the check, so these lists may come in any order.
  std::sort(same_ids.begin(), same_ids.end());
  EXPECT_EQ(same_ids, (std::vector<std::int64_t>{same, changed_content}));
  std::vector<std::string> changed;
  // Each pair must join a row with the file of the same path, not just hold the right number of
  // both.
  for (const auto& [row, file] : prepared->changed) {
    EXPECT_EQ(row.rel_path, file.rel_path);
    changed.push_back(row.rel_path);
  }
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"Grandma/back.jpg", "Grandma/missing-back.jpg",
                                               "Grandma/resized.jpg", "Grandma/touched.jpg",
                                               "Grandma/unhashed.jpg"}));
  EXPECT_EQ(paths_of(prepared->new_files), std::vector<std::string>{"Grandma/new.jpg"});
  // Checked by position: the two rows come in the order they were inserted.
  ASSERT_EQ(prepared->gone.size(), 2u);
  EXPECT_EQ(prepared->gone[0].id, gone);
  EXPECT_EQ(prepared->gone[1].id, gone_changed);
  // Two unchanged, five changed and one new file make the eight listed; rows without a file don't
  // count.
  EXPECT_EQ(prepared->listed, 8u);
  EXPECT_FALSE(prepared->scope.has_value());
  EXPECT_EQ(prepared->new_paths(), std::unordered_set<std::string>{"Grandma/new.jpg"});
}

// "AB" begins with the same letter as the scope "A" but is another folder. Matching by plain text
// prefix would report AB/c.jpg as changed and AB/d.jpg as gone, although neither was looked at.
TEST_F(CompareTest, APartialScanComparesOnlyTheRowsBelowItsPaths) {
  put("A/b.jpg", "b", 1);
  put("AB/c.jpg", "c", 1);
  insert("A/old.jpg", state::kPresent, 1, 1, true);
  // The scope path itself belongs to the scope, so this row turns gone now that A is a folder.
  insert("A", state::kPresent, 1, 1, true);  // a file once named like the folder
  insert("AB/c.jpg", state::kPresent, 9, 9, true);
  insert("AB/d.jpg", state::kPresent, 9, 9, true);
  const auto prepared = compare_now(Scope::of({"A"}));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(paths_of(prepared->new_files), std::vector<std::string>{"A/b.jpg"});
  EXPECT_TRUE(prepared->changed.empty());
  auto gone = paths_of_rows(prepared->gone);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"A", "A/old.jpg"}));
  EXPECT_EQ(*prepared->scope, std::vector<std::string>{"A"});
}

// Listing needs no index and still succeeds; the missing table is first noticed by the comparison,
// which must hand the error back with its code instead of an empty result.
TEST_F(CompareTest, AnIndexFailureIsReturned) {
  put("Grandma/a.jpg", "a");
  ASSERT_TRUE(lib_->with_index([](qor_library::index::Index& ix) {
                    return ix.conn().exec("DROP TABLE files");
                  })
                  .has_value());
  const auto prepared = compare_now(Scope::all());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_FALSE(prepared.error().code().empty());
}

}  // namespace
}  // namespace qor_library::scan::testing
