/*
 * Runs the engine's calls that reveal and open photos, files and folders against a shell script in
 * the place of the system's opener, and checks both the answers and what the script was given.
 * `opener` writes the script, the engine under test starts it, and `seen` reads its log back, so
 * the log's lines follow the order of the calls. `scanned` has to index the files before `hash_of`
 * can turn a path into the hash that the photo calls take. Refusals are compared whole, through
 * `expect` and `Want`.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "qor/media/metadata/listed.hpp"
#include "qor/open_in_system/system_programs.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

namespace ois = qor_open_in_system;
using qor_record::ids::Hash32;

class SystemOpen : public StateTest {
 protected:
  // An opener whose programs are scripts noting their arguments.
  std::shared_ptr<ois::SystemPrograms> opener(std::string_view exit_with) {
    const fs::path program = dir.path() / "xdg-open";
    // The script appends, so one log gathers the calls of a whole test, a line for each.
    // `exit_with` is its last command and decides how the start turned out: "exit 0" passes, "exit
    // 1" plays a program that fails.
    qor_testkit::write_file(program, "#!/bin/sh\necho \"$@\" >> " + calls().string() + "\n" +
                                         std::string(exit_with) + "\n");
    ::chmod(program.c_str(), 0755);
    ois::HostFacts f;
    f.kind = ois::HostKind::linux_desktop;
    f.opener = program;
    return std::make_shared<ois::SystemPrograms>(f, clock);
  }
  fs::path calls() const { return dir.path() / "calls"; }
  // A missing log means that no script ran, and reads as empty.
  std::string seen() const { return fs::exists(calls()) ? qor_testkit::read_file(calls()) : ""; }

  // A library over "Photos" with the person folder "Sam", scanned once.
  Library scanned(const std::vector<std::string>& files) {
    // A name with "broken" in it gets PDF bytes behind its photo extension; that is how a test
    // obtains an unknown file.
    for (const auto& f : files)
      put(f, f.find("broken") != std::string::npos ? "%PDF-1.4 " + f : jpeg_like(f));
    // The files are written first because this one scan is what indexes them.
    Library lib = person_library();
    EXPECT_TRUE(lib.scan(qor_library::scan::Scope::all()));
    return lib;
  }
  Hash32 hash_of(const Library& lib, std::string_view rel) {
    auto page = lib.with_index([&](qor_library::index::Index& ix) { return ix.file_by_path(rel); });
    // A failed read and an unknown path are both reported here with the path; a file indexed
    // without a hash is not, and yields the default Hash32.
    EXPECT_TRUE(page && *page) << rel;
    return page && *page && (*page)->hash ? *(*page)->hash : Hash32{};
  }
};

struct Want {
  int status;
  std::string code;
  std::string message;
  nlohmann::json details;
};

void expect(const std::expected<void, ApiError>& r, const Want& w) {
  // ASSERT_FALSE leaves only this helper, so the calling test goes on with its next check.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), w.status);
  EXPECT_EQ(r.error().code(), w.code);
  EXPECT_EQ(r.error().message(), w.message);
  // An error without details compares as null, which is why callers pass nullptr for "none".
  EXPECT_EQ(r.error().details().value_or(nullptr), w.details);
}

TEST_F(SystemOpen, AHeadlessEngineAnswers501BeforeTheLibrary) {
  EngineStateConfig c;
  c.clock = clock;
  c.app_data = app_data;
  c.headless = true;
  StateSeams seams;
  seams.opener = opener("exit 0");
  auto state = EngineState::create(std::move(c), seams);
  const Want headless{501, "not_available_headless", "needs a local window or local rights",
                      nullptr};
  // No library was set, so a check made later would answer otherwise, such as with the 412 of the
  // next test.
  expect(state->reveal_photo(Hash32{}), headless);
  expect(state->open_photo_in_player(Hash32{}), headless);
  expect(state->reveal_unknown_file(1), headless);
  expect(state->open_folder(MainFolder{}), headless);
  EXPECT_EQ(seen(), "");
}

TEST_F(SystemOpen, PhotosFilesAndFolders) {
  StateSeams seams;
  seams.opener = opener("exit 0");
  auto state = make(seams);
  expect(state->open_folder(MainFolder{}),
         {412, "precondition_failed", "no family yet: finish first start", nullptr});

  // Four files stay as scanned; gone.jpg and link.jpg are changed on disk further down, after
  // their hashes were indexed.
  state->set_library(scanned({"Sam/a.jpg", "Sam/IMG:1.jpg", "Sam/gone.jpg", "Sam/link.jpg",
                              "Sam/IMG_2.JPG", "Sam/broken.jpg"}));
  auto lib = *state->library();
  const Hash32 a = hash_of(lib, "Sam/a.jpg");
  // The program is handed resolved paths, so the expected ones are made canonical too.
  const fs::path sam_folder = fs::canonical(photos / "Sam");

  EXPECT_TRUE(state->reveal_photo(a));
  EXPECT_TRUE(state->open_photo_in_player(a));
  EXPECT_TRUE(state->open_photo_in_player(hash_of(lib, "Sam/IMG_2.JPG")));
  EXPECT_TRUE(state->open_folder(MainFolder{}));
  EXPECT_TRUE(state->open_folder(PersonFolder{sam}));
  // Revealing passes the folder that holds the photo, opening passes the photo itself: five calls,
  // five lines.
  EXPECT_EQ(seen(), sam_folder.string() + "\n" + (sam_folder / "a.jpg").string() + "\n" +
                        (sam_folder / "IMG_2.JPG").string() + "\n" +
                        fs::canonical(photos).string() + "\n" + sam_folder.string() + "\n");

  fs::remove(photos / "Sam/gone.jpg");
  fs::remove(photos / "Sam/link.jpg");
  // The index still knows link.jpg as a photo, but its path now leads outside the library. The
  // target exists, yet the answer is 404 and not the 409 of a file that has gone.
  fs::create_symlink("/etc/passwd", photos / "Sam/link.jpg");
  const Want not_here{
      409, "conflict", "not on this computer", {{"reason", "not_on_this_computer"}}};
  expect(state->reveal_photo(hash_of(lib, "Sam/gone.jpg")), not_here);
  expect(state->open_photo_in_player(hash_of(lib, "Sam/gone.jpg")), not_here);
  expect(state->reveal_photo(hash_of(lib, "Sam/link.jpg")),
         {404, "not_found", "no such file", nullptr});
  // The contents are made like those of the other photos, so it is the name with the colon that is
  // refused; IMG_2.JPG above opened despite its upper-case extension.
  expect(state->open_photo_in_player(hash_of(lib, "Sam/IMG:1.jpg")),
         {409,
          "conflict",
          "this file is not a photo or a video the system can open",
          {{"reason", "not_openable"}}});
  Hash32 unknown;
  unknown.bytes.fill(0xEE);
  expect(state->reveal_photo(unknown), {404, "not_found", "no such photo", nullptr});
  expect(state->reveal_unknown_file(999'999), {404, "not_found", "no such file", nullptr});
  qor_record::ids::PersonId nobody;
  nobody.bytes.fill(9);
  expect(state->open_folder(PersonFolder{nobody}), {404, "not_found", "no such folder", nullptr});
  qor_record::ids::SourceId camera;
  camera.bytes.fill(3);
  // The person is a real one here, so the 404 is owed to the camera.
  expect(state->open_folder(CameraFolder{sam, camera}),
         {404, "not_found", "no such folder", nullptr});
  // A phone's folder needs the running node.
  qor_record::ids::DeviceId phone;
  phone.bytes.fill(4);
  expect(state->open_folder(DeviceFolder{phone}),
         {412, "precondition_failed", "no family yet: finish first start", nullptr});

  // A listed file that is not a photo after all is shown in its folder.
  auto listed = lib.unknown_files_checked(0, 10, qor_media::metadata::listed_extensions());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items.size(), 1u);
  // Clears the five earlier lines, leaving the next call's line alone in the log.
  fs::remove(calls());
  EXPECT_TRUE(state->reveal_unknown_file(listed->items[0].first.id));
  EXPECT_EQ(seen(), sam_folder.string() + "\n");
}

TEST_F(SystemOpen, NothingStartedNamesTheFolderToLookIn) {
  StateSeams seams;
  seams.opener = opener("exit 1");
  auto state = make(seams);
  state->set_library(scanned({"Sam/a.jpg"}));
  const Hash32 a = hash_of(*state->library(), "Sam/a.jpg");
  const fs::path sam_folder = fs::canonical(photos / "Sam");
  const std::string message = "the system's program could not be started";
  // Failing to show a folder names that folder in the details, so the page can tell where to look;
  // failing to open a photo gives the reason alone.
  expect(state->reveal_photo(a),
         {500, "internal", message, {{"reason", "start_failed"}, {"folder", sam_folder.string()}}});
  expect(state->open_folder(PersonFolder{sam}),
         {500, "internal", message, {{"reason", "start_failed"}, {"folder", sam_folder.string()}}});
  expect(state->open_photo_in_player(a), {500, "internal", message, {{"reason", "start_failed"}}});
}

}  // namespace
}  // namespace qor_state::testing
