// A Viewer's kept albums: received originals placed as copies in album
// folders with their rows, copies filled from a file already here, and
// copies removed or handed over without deleting a file that is no longer
// the photo. The files and rows are read back with b3sum, stat and sqlite3.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "qor/library/diskguard/space.hpp"
#include "qor/testkit/command.hpp"
#include "viewer_fixture.hpp"

namespace viewer_kept_test {

using namespace library_test;

namespace {

using viewer::KeptDest;
using viewer::KeptRename;
using viewer::KeptWant;

class SettableSpace final : public qor_library::diskguard::SpaceSource {
 public:
  // Free space can be changed while a library holds this source, because the test keeps its own
  // shared pointer to it.
  std::string debug() const override { return "SettableSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    // The volume is 1 TiB in size and starts with 512 GiB free.
    return qor_library::diskguard::Space{1ull << 40, free.load()};
  }
  std::atomic<std::uint64_t> free{1ull << 39};
};

class KeptTest : public ViewerTest {
 protected:
  // Hash and size come from the bytes given here, not from the received file, so a test can ask
  // for one photo and hand over another.
  static KeptWant want_of(const std::string& bytes, std::string name, std::vector<KeptDest> dests) {
    return KeptWant{std::move(name), std::move(dests), qor_record::crypto::blake3_256(bytes),
                    bytes.size()};
  }
  std::optional<ix::FileRow> file_at(const std::string& rel) {
    return lib->with_index([&](ix::Index& i) { return i.file_by_path(rel); }).value();
  }
  std::vector<ix::AlbumLinkRow> links() { return lib->kept_links().value(); }
  // The index as the sqlite3 tool reads it, with the library closed.
  std::string sql(const std::string& query) {
    // The query stands in double quotes for the shell, so it may hold single quotes but no double
    // quotes, dollar signs or backticks.
    lib.reset();
    const auto out = qor_testkit::run_command("sqlite3 -readonly '" + paths.index.string() +
                                              "' \"" + query + "\"");
    EXPECT_EQ(out.status, 0) << out.err;
    // The library is a new object from here on, and its space source is the roomy one of the
    // fixture.
    reopen_viewer();
    return out.out;
  }
  // A 32-byte hash is 64 hex digits; cutting there drops the newline.
  static std::string b3sum(const fs::path& p) {
    return qor_testkit::run_command("b3sum --no-names '" + p.string() + "'").out.substr(0, 64);
  }
  static std::string link_count(const fs::path& p) {
    return qor_testkit::run_command("stat -c %h '" + p.string() + "'").out;
  }
  // Places the bytes as a kept copy of one album in one folder.
  void keep(const std::string& bytes, const std::string& name, const std::string& album,
            const std::string& folder) {
    // Exactly one copy must be placed, so this fails for an album that already has the photo. A
    // failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_EQ(lib->place_kept(part(bytes, name), want_of(bytes, name, {{album, folder}})).value(),
              1u);
  }
};

TEST_F(KeptTest, TwoDestinationsGetThePartFileAndACopy) {
  // The clock is set before placing, so that first_seen_ms below can be compared with an exact
  // value.
  clock->set_wall_ms(1'800'000'000'000);
  const std::string bytes = jpeg_bytes(1);
  auto f = part(bytes, "IMG_1.jpg");
  // The paths are copied first because the received file is moved into place_kept.
  const auto part_path = f.part_path, meta_path = f.meta_path;
  const auto w = want_of(bytes, "IMG_1.jpg", {{"a1", "Trip"}, {"a2", "Beach"}});
  EXPECT_EQ(lib->place_kept(std::move(f), w).value(), 2u);
  EXPECT_FALSE(fs::exists(part_path));
  EXPECT_FALSE(fs::exists(meta_path));

  const fs::path trip = library / "Albums/Trip/IMG_1.jpg",
                 beach = library / "Albums/Beach/IMG_1.jpg";
  for (const auto& [rel, path] :
       {std::pair{"Albums/Trip/IMG_1.jpg", trip}, {"Albums/Beach/IMG_1.jpg", beach}}) {
    SCOPED_TRACE(rel);
    const auto row = file_at(rel).value();
    EXPECT_EQ(row.area, ix::file_area::kAlbums);
    EXPECT_EQ(row.state, ix::file_state::kPresent);
    EXPECT_EQ(row.size, bytes.size());
    EXPECT_EQ(row.hash, w.hash);
    EXPECT_EQ(row.mtime_ms, mtime_ms(path));
    EXPECT_TRUE(row.file_id.has_value());
    EXPECT_EQ(row.first_seen_ms, 1'800'000'000'000);
    EXPECT_FALSE(row.disk_name.has_value());
  }
  // Links come back in album order, so a1 in Trip stands before a2 in Beach.
  EXPECT_EQ(links(), (std::vector<ix::AlbumLinkRow>{{"a1", w.hash, "Albums/Trip/IMG_1.jpg"},
                                                    {"a2", w.hash, "Albums/Beach/IMG_1.jpg"}}));
  EXPECT_EQ(lib->kept_copies_present().value(),
            (std::set<std::pair<std::string, Hash32>>{{"a1", w.hash}, {"a2", w.hash}}));
  // Both copies count, although they hold the same photo.
  EXPECT_EQ(lib->kept_bytes().value(), 2 * bytes.size());
  EXPECT_EQ(lib->kept_folder_of("a1").value(), "Trip");
  // An album without copies gives an empty answer, not an error.
  EXPECT_FALSE(lib->kept_folder_of("a3").value().has_value());

  // The checks through the library have run by now; without the tools only the cross-check from
  // outside is skipped.
  if (!qor_testkit::have_tool("/usr/bin/b3sum") || !qor_testkit::have_tool("/usr/bin/sqlite3"))
    GTEST_SKIP() << "b3sum or sqlite3 missing";
  for (const auto& path : {trip, beach}) {
    EXPECT_EQ(b3sum(path), w.hash.text());
    // A link count of 1 shows that each copy is a file of its own. With a hard link, editing one
    // album's copy would change the other's too.
    EXPECT_EQ(link_count(path), "1\n");
  }
  // The stored numbers behind kAlbums and kPresent, then size and hash. The query lowers SQLite's
  // upper-case hex to match the hash text.
  const std::string row_tail = "|2|1|" + std::to_string(bytes.size()) + "|" + w.hash.text() + "\n";
  EXPECT_EQ(
      sql("SELECT rel_path, area, state, size, lower(hex(hash)) FROM files ORDER BY rel_path"),
      "Albums/Beach/IMG_1.jpg" + row_tail + "Albums/Trip/IMG_1.jpg" + row_tail);
  EXPECT_EQ(sql("SELECT album, rel_path FROM album_links ORDER BY album"),
            "a1|Albums/Trip/IMG_1.jpg\na2|Albums/Beach/IMG_1.jpg\n");
}

TEST_F(KeptTest, UnsafeFoldersAndPresentCopiesAreSkipped) {
  const std::string bytes = jpeg_bytes(2);
  // Album a1 gets its copy first, so that its entry in the list below is a present copy and not a
  // bad folder.
  keep(bytes, "a.jpg", "a1", "Trip");
  const auto before = links();
  // Only a1 names a usable folder. The name for a8 needs an explicit length, since a plain literal
  // would end at the NUL byte and become the harmless name n.
  const std::vector<KeptDest> dests = {
      {"a1", "Trip"}, {"a2", ".."}, {"a3", ".qor-x"}, {"a4", "a/b"},
      {"a5", ""},     {"a6", "."},  {"a7", "x\\y"},   {"a8", std::string("n\0l", 3)},
      {"a9", ".qor"}};
  auto f = part(bytes, "a.jpg");
  const auto part_path = f.part_path, meta_path = f.meta_path;
  // Destinations that cannot be used are passed over: the result is a count of 0, not an error.
  EXPECT_EQ(lib->place_kept(std::move(f), want_of(bytes, "a.jpg", dests)).value(), 0u);
  // Nothing was placed: the received file goes with its sidecar.
  EXPECT_FALSE(fs::exists(part_path));
  EXPECT_FALSE(fs::exists(meta_path));
  EXPECT_EQ(links(), before);
  std::vector<std::string> top;
  // Directory order is unspecified, so the names are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(library)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  // A copy placed through ".." would land beside Albums and show up here.
  EXPECT_EQ(top, (std::vector<std::string>{".qor", "Albums"}));
  std::vector<std::string> albums;
  for (const auto& e : fs::directory_iterator(library / "Albums"))
    albums.push_back(e.path().filename());
  // This lists files as well as folders, so it also catches a copy placed through "." directly in
  // Albums, or a folder left behind for a refused name.
  EXPECT_EQ(albums, (std::vector<std::string>{"Trip"}));
}

TEST_F(KeptTest, WrongFileDeletedPhotoOrNoDestinationIsDiscarded) {
  const std::string bytes = jpeg_bytes(3), other = jpeg_bytes(4);
  const auto w = want_of(bytes, "a.jpg", {{"a1", "Trip"}});
  struct Case {
    std::string name;
    std::string sent;
    KeptWant want;
  };
  // The first case sends bytes whose hash is not the wanted one; the second sends the right bytes
  // with nowhere to put them.
  const std::vector<Case> cases = {{"other bytes", other, w},
                                   {"no destination", bytes, want_of(bytes, "a.jpg", {})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = part(c.sent, "a.jpg");
    const auto part_path = f.part_path, meta_path = f.meta_path;
    EXPECT_EQ(lib->place_kept(std::move(f), c.want).value(), 0u);
    EXPECT_FALSE(fs::exists(part_path));
    EXPECT_FALSE(fs::exists(meta_path));
  }
  // From here the same photo counts as deleted. The bytes and the destination are both good, so
  // the deletion alone explains the 0.
  delete_here(w.hash, bytes.size());
  EXPECT_EQ(lib->place_kept(part(bytes, "a.jpg"), w).value(), 0u);
  EXPECT_TRUE(links().empty());
  // A refusal must not leave even an empty album folder.
  EXPECT_FALSE(fs::exists(library / "Albums"));
}

TEST_F(KeptTest, NamesCompareByNameKey) {
  fs::create_directories(library / "Albums/Trip");
  // Written straight to disk, this file has no row in the index, so the clash can only be noticed
  // by looking at the folder.
  qor_testkit::write_file(library / "Albums/Trip/IMG_1.JPG", "someone's own file");
  const std::string bytes = jpeg_bytes(5);
  keep(bytes, "img_1.jpg", "a1", "Trip");
  // The names differ only in case, yet the name counts as taken. The number goes before the
  // extension, and the asked-for spelling stays.
  EXPECT_EQ(links().at(0).rel_path, "Albums/Trip/img_1 (2).jpg");
  EXPECT_EQ(qor_testkit::read_file(library / "Albums/Trip/IMG_1.JPG"), "someone's own file");
  EXPECT_EQ(qor_testkit::read_file(library / "Albums/Trip/img_1 (2).jpg"), bytes);
}

TEST_F(KeptTest, RemovingACopyChecksItIsStillThePhoto) {
  const std::string bytes = jpeg_bytes(6);
  const Hash32 h = qor_record::crypto::blake3_256(bytes);
  const fs::path path = library / "Albums/Trip/a.jpg";

  // Intact: rows first, then the file, then the emptied folder.
  keep(bytes, "a.jpg", "a1", "Trip");
  EXPECT_TRUE(lib->remove_kept_copy("a1", h).value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_FALSE(file_at("Albums/Trip/a.jpg").has_value());
  EXPECT_TRUE(links().empty());
  // With the link gone there is nothing to remove, which is false and not an error.
  EXPECT_FALSE(lib->remove_kept_copy("a1", h).value());

  // Edited at the same size: kept with its file row, only the link goes.
  keep(bytes, "a.jpg", "a1", "Trip");
  std::string edited = bytes;
  // Flipping bits of one byte keeps the size, so a check of the size alone would take the file for
  // the photo and delete it.
  edited[edited.size() / 2] ^= 0x55;
  qor_testkit::write_file(path, edited);
  // False says that no file was deleted, even though the link is dropped.
  EXPECT_FALSE(lib->remove_kept_copy("a1", h).value());
  EXPECT_EQ(logged("a copy in a kept album is not the photo it was made from any more; it is left "
                   "where it is")
                .size(),
            1u);
  EXPECT_EQ(qor_testkit::read_file(path), edited);
  EXPECT_TRUE(file_at("Albums/Trip/a.jpg").has_value());
  EXPECT_TRUE(links().empty());
  // The edited file and its row outlive the link. Both are cleared by hand so that the next copy
  // gets the plain name again.
  fs::remove(path);
  const auto stale_id = file_at("Albums/Trip/a.jpg")->id;
  ASSERT_TRUE(lib->with_index([&](ix::Index& i) { return i.delete_file(stale_id); }));

  // A second name of the file: nothing changes at all.
  keep(bytes, "a.jpg", "a1", "Trip");
  // The hard link raises the file's link count to 2.
  ASSERT_EQ(::link(path.c_str(), (library / "Albums/mine.jpg").c_str()), 0);
  EXPECT_FALSE(lib->remove_kept_copy("a1", h).value());
  EXPECT_TRUE(fs::exists(path));
  // Unlike the edited copy, this one keeps its link, so a later removal can still find it.
  EXPECT_EQ(links().size(), 1u);
  // The count is back to 1, so the next refusal comes from the symbolic link and not from a second
  // name.
  fs::remove(library / "Albums/mine.jpg");

  // Swapped for a link to a file elsewhere that holds the same bytes.
  const fs::path elsewhere = dir.path() / "elsewhere.jpg";
  qor_testkit::write_file(elsewhere, bytes);
  fs::remove(path);
  // Reading through the link would give the right hash, so the path itself has to be examined
  // without following it.
  fs::create_symlink(elsewhere, path);
  EXPECT_FALSE(lib->kept_copy_exists("a1", h).value());
  EXPECT_FALSE(lib->remove_kept_copy("a1", h).value());
  EXPECT_EQ(qor_testkit::read_file(elsewhere), bytes);
  EXPECT_TRUE(fs::is_symlink(path));
  // The album no longer has the photo at this path, so the link row goes while the symbolic link
  // stays.
  EXPECT_TRUE(links().empty());
}

TEST_F(KeptTest, RenamedAlbumTakesOverTheCopies) {
  const std::string one = jpeg_bytes(7), two = jpeg_bytes(8), three = jpeg_bytes(9),
                    four = jpeg_bytes(10);
  const Hash32 h1 = qor_record::crypto::blake3_256(one), h2 = qor_record::crypto::blake3_256(two),
               h3 = qor_record::crypto::blake3_256(three),
               h4 = qor_record::crypto::blake3_256(four);
  // Only the old album has photo 1; both have photos 2 and 3, the new
  // album's copy of 3 was edited; photo 4 is not among the photos.
  keep(one, "1.jpg", "old", "Trip");
  keep(two, "2.jpg", "old", "Trip");
  keep(two, "2.jpg", "new", "Trip 2");
  keep(three, "3.jpg", "old", "Trip");
  keep(three, "3.jpg", "new", "Trip 2");
  keep(four, "4.jpg", "old", "Trip");
  std::string edited = three;
  edited[edited.size() / 2] ^= 0x55;
  qor_testkit::write_file(library / "Albums/Trip 2/3.jpg", edited);

  // Renaming an album to itself must do nothing: treating its copies as duplicates of themselves
  // could delete them.
  EXPECT_EQ(lib->rename_kept_album("old", "old", {h1, h2, h3}).value(), KeptRename{});
  EXPECT_EQ(links().size(), 6u);

  const auto r = lib->rename_kept_album("old", "new", {h1, h2, h3}).value();
  // Photo 1 passes to the new album, the old copy of photo 2 is removed as a duplicate, and the
  // old copy of photo 3 is left on disk.
  EXPECT_EQ(r, (KeptRename{1, 1, 1, 3}));
  EXPECT_FALSE(fs::exists(library / "Albums/Trip/2.jpg"));
  // The new album's copy of photo 3 was edited, so deleting this file could lose the last
  // unchanged one.
  EXPECT_TRUE(fs::exists(library / "Albums/Trip/3.jpg"));
  EXPECT_EQ(logged("a kept copy that should stay was changed; the other file of the photo stays "
                   "where it is")
                .size(),
            1u);
  // Six links become four. Photo 1 changes album but keeps its path, since no file is moved. The
  // old links of photos 2 and 3 are gone, and photo 4 stays with the old album. "Trip 2" sorts
  // before "Trip/" because a space is lower than a slash.
  EXPECT_EQ(links(), (std::vector<ix::AlbumLinkRow>{{"new", h2, "Albums/Trip 2/2.jpg"},
                                                    {"new", h3, "Albums/Trip 2/3.jpg"},
                                                    {"new", h1, "Albums/Trip/1.jpg"},
                                                    {"old", h4, "Albums/Trip/4.jpg"}}));
}

TEST_F(KeptTest, FolderOfAnAlbum) {
  const Hash32 h = hash_of(3);
  // Rows go straight into the index without files on disk, so the folder can only come from the
  // link's path.
  ASSERT_TRUE(lib->with_index([&](ix::Index& i) -> qor_library::index::Result<void> {
    for (const auto& row : std::vector<ix::AlbumLinkRow>{
             {"a", h, "Albums/Trip/a.jpg"}, {"b", h, "Albums/.qor-x/a.jpg"}, {"c", h, "Albums"}}) {
      if (auto r = i.insert_album_link(row); !r) return r;
    }
    return {};
  }));
  EXPECT_EQ(lib->kept_folder_of("a").value(), "Trip");
  // A hidden name is refused as a folder even when it stands in a row.
  EXPECT_FALSE(lib->kept_folder_of("b").value().has_value());
  // The path "Albums" has no folder part below it.
  EXPECT_FALSE(lib->kept_folder_of("c").value().has_value());
  EXPECT_FALSE(lib->kept_folder_of("d").value().has_value());
}

TEST_F(KeptTest, FillFromAnOriginalHere) {
  const std::string bytes = jpeg_bytes(11);
  const auto own = stored(lib->store(part(bytes, "own.jpg", person(2).text())));
  const fs::path original = library / own.rel_path;
  // Copies from a local original pass through this name in the incoming folder; it must be gone
  // after success and refusal alike.
  const fs::path staging = paths.incoming / ("kept-" + own.hash.text() + ".part");
  EXPECT_EQ(lib->photo_name_and_size(own.hash).value(),
            (std::pair<std::string, std::uint64_t>{"own.jpg", bytes.size()}));

  // The wrong size: nothing is copied.
  auto w = want_of(bytes, "own.jpg", {{"a1", "Trip"}, {"a2", "Beach"}});
  // One byte too many is enough for the original to be refused, although the hash is right.
  w.size += 1;
  EXPECT_EQ(lib->fill_kept_from_here(w).value(), 0u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(library / "Albums"));

  w.size -= 1;
  EXPECT_EQ(lib->fill_kept_from_here(w).value(), 2u);
  // The original is copied, not moved: the person's file stays in place.
  EXPECT_EQ(qor_testkit::read_file(original), bytes);
  EXPECT_EQ(qor_testkit::read_file(library / "Albums/Trip/own.jpg"), bytes);
  EXPECT_EQ(qor_testkit::read_file(library / "Albums/Beach/own.jpg"), bytes);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(links().size(), 2u);

  // The person's file was changed at the same size: it is not the photo.
  std::string edited = bytes;
  edited[edited.size() / 2] ^= 0x55;
  qor_testkit::write_file(original, edited);
  // A new album is used, so the 0 cannot come from a copy that was already there.
  EXPECT_EQ(lib->fill_kept_from_here(want_of(bytes, "own.jpg", {{"a3", "Other"}})).value(), 0u);
  EXPECT_EQ(logged("a local file is not the photo it is named for; it is not used for a kept copy")
                .size(),
            1u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(library / "Albums/Other"));
  // A photo with no original here.
  EXPECT_EQ(lib->fill_kept_from_here(want_of(jpeg_bytes(12), "x.jpg", {{"a1", "Trip"}})).value(),
            0u);
}

TEST_F(KeptTest, AFailedRowWriteRollsBackThatCopysRows) {
  const std::string bytes = jpeg_bytes(13);
  // The trigger lets the link for a1 through and aborts the one for a2, so the failure comes after
  // the first copy is complete.
  ASSERT_TRUE(lib->with_index([&](ix::Index& i) {
    return i.conn().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON album_links WHEN NEW.album = 'a2' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END");
  }));
  auto r = lib->place_kept(part(bytes, "a.jpg"),
                           want_of(bytes, "a.jpg", {{"a1", "Trip"}, {"a2", "Beach"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().debug().find("refused"), std::string::npos) << r.error().debug();
  // Each copy's rows stand on their own: the first copy stays recorded although the call as a
  // whole fails.
  EXPECT_TRUE(file_at("Albums/Trip/a.jpg").has_value());
  // The file row for Beach must not survive without its link.
  EXPECT_FALSE(file_at("Albums/Beach/a.jpg").has_value());
  EXPECT_EQ(links().size(), 1u);
}

TEST_F(KeptTest, AFullDiskRefusesTheSecondCopyAfterTheFirstIsRecorded) {
  auto space = std::make_shared<SettableSpace>();
  // reopen_viewer would install the roomy space source, so this test opens the library itself.
  lib.reset();
  auto c = config();
  c.zone = std::make_shared<const FixedZone>();
  c.space = space;
  lib.emplace(open(std::move(c)).value().library);

  const std::string bytes = jpeg_bytes(14);
  auto f = part(bytes, "a.jpg");
  const auto meta_path = f.meta_path;
  // Even with no free space the first copy succeeds, because it takes over the received file. Only
  // the second has to write new bytes.
  space->free = 0;
  auto r =
      lib->place_kept(std::move(f), want_of(bytes, "a.jpg", {{"a1", "Trip"}, {"a2", "Beach"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "disk_full");
  EXPECT_TRUE(file_at("Albums/Trip/a.jpg").has_value());
  EXPECT_EQ(links().size(), 1u);
  EXPECT_FALSE(fs::exists(library / "Albums/Beach"));
  // Neither the received file nor a half-made copy may stay behind after the failure.
  EXPECT_TRUE(fs::is_empty(paths.incoming));
  EXPECT_FALSE(fs::exists(meta_path));
}

}  // namespace

}  // namespace viewer_kept_test
