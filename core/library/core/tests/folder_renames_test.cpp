#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library_fixture.hpp"
#include "qor/library/core/folder_renames.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;
namespace folders = qor_library::owners;

namespace {

folders::OrderTriple at(std::uint64_t wall) { return {wall, 0, std::vector<std::uint8_t>(32, 0)}; }

const auto sam = person_of(1);
const auto kim = person_of(2);
const auto lee = person_of(3);

// Every file below the library folder (the hidden folder aside), by path.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).generic_string();
    if (rel.starts_with(".qor")) continue;
    if (e.is_regular_file()) out.insert(rel);
  }
  return out;
}

std::string lines(const std::set<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += p + "\n";
  return out;
}

class FolderRenames : public LibraryTest {
 protected:
  // Sam's two devices, with folders Alpha and Beta on disk and in the index.
  void SetUp() override {
    LibraryTest::SetUp();
    before.persons = {{sam, "Sam", at(1)}};
    before.devices = {{sam, device(11), "Alpha", at(1)}, {sam, device(12), "Beta", at(2)}};
    swapped = before;
    swapped.devices[0].name = "Beta";
    swapped.devices[1].name = "Alpha";
    for (const char* rel : {"Sam/Alpha/a1.jpg", "Sam/Alpha/sub/a2.jpg", "Sam/Beta/b1.jpg"})
      put(rel);
  }

  void open_with(const folders::FolderInputs& inputs) {
    auto opened = Library::open_with(config(), inputs, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
    write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
      for (const auto& rel : files_under(library)) insert(i, file_row(rel, 1));
      return {};
    });
  }

  void put(const std::string& rel) {
    fs::create_directories((library / rel).parent_path());
    qor_testkit::write_file(library / rel, rel);
  }

  std::string index_paths() {
    return sqlite3_lines(lib->index_path(), "SELECT rel_path FROM files ORDER BY rel_path");
  }

  std::optional<std::string> waiting_file() {
    if (!fs::exists(paths.folder_renames)) return std::nullopt;
    return qor_testkit::read_file(paths.folder_renames);
  }

  // The file as Debian's jq prints it compact, and the key order of its
  // objects.
  std::pair<std::string, std::string> jq_view() {
    const std::string file = "'" + paths.folder_renames.string() + "'";
    auto compact = qor_testkit::run_command("jq -c . " + file);
    auto keys = qor_testkit::run_command("jq -c '[.[] | keys_unsorted] | unique' " + file);
    EXPECT_EQ(compact.status, 0) << compact.err;
    EXPECT_EQ(keys.status, 0) << keys.err;
    return {compact.out, keys.out};
  }

  folders::FolderInputs before;
  folders::FolderInputs swapped;
  std::optional<Library> lib;
};

TEST_F(FolderRenames, SwappedNamesEndRightOnDiskAndInTheIndex) {
  open_with(before);
  const std::string rows_before = index_paths();
  EXPECT_TRUE(lib->set_folders(swapped));

  const std::set<std::string> want{"Sam/Alpha/b1.jpg", "Sam/Beta/a1.jpg", "Sam/Beta/sub/a2.jpg"};
  EXPECT_EQ(files_under(library), want);
  EXPECT_EQ(index_paths(), lines(want));
  EXPECT_EQ(std::count(rows_before.begin(), rows_before.end(), '\n'), 3);
  // The file ids stay with their files.
  EXPECT_EQ(sqlite3_lines(lib->index_path(), "SELECT count(DISTINCT id) FROM files"), "3\n");
  EXPECT_FALSE(lib->rename_waiting());
  EXPECT_EQ(waiting_file(), std::nullopt);
  const auto now = lib->folders();
  EXPECT_EQ(now.device_folder(sam, device(11)), "Beta");
  EXPECT_EQ(now.device_folder(sam, device(12)), "Alpha");

  // Nothing left to do a second time.
  EXPECT_TRUE(lib->set_folders(swapped));
  EXPECT_EQ(files_under(library), want);
}

TEST_F(FolderRenames, BlockedTargetsWaitAndAbsentFoldersDoNotTakeTheirNames) {
  // Sam: Walk is to become Xeno, whose folder cannot move aside; Zed is not
  // on disk and becomes Zulu. Kim and Lee: a folder that cannot move, and
  // an absent one whose new name is that folder's name in another case or
  // another Unicode composition. Names are composed when they are cleaned,
  // so Lee's decomposed name is one still waiting from an earlier run, as
  // some file systems give names back.
  before.devices = {{sam, device(11), "Walk", at(1)}, {sam, device(12), "Xeno", at(2)},
                    {sam, device(13), "Zed", at(3)},  {kim, device(14), "Caf\u00e9", at(1)},
                    {kim, device(15), "Zed", at(2)},  {lee, device(16), "Cafe\u0301", at(1)},
                    {lee, device(17), "Zed", at(2)}};
  before.persons = {{sam, "Sam", at(1)}, {kim, "Kim", at(2)}, {lee, "Lee", at(3)}};
  folders::FolderInputs after = before;
  after.devices[0].name = "Xeno";
  after.devices[1].name = "Yak";
  after.devices[2].name = "Zulu";
  after.devices[3].name = "Kaffee";
  after.devices[4].name = "CAF\u00c9";
  after.devices[5].name = "Kaffee";
  after.devices[6].name = "Caf\u00e9";
  fs::remove_all(library / "Sam");
  for (const char* rel :
       {"Sam/Walk/w.jpg", "Sam/Xeno/x.jpg", "Kim/Caf\u00e9/k.jpg", "Lee/Cafe\u0301/l.jpg"})
    put(rel);
  const std::vector<WaitingRename> earlier{{"Cafe\u0301", device(16), lee}};
  qor_testkit::write_file(paths.folder_renames, waiting_renames_text(earlier).value());
  open_with(before);
  ASSERT_EQ(lib->folders().device_folder(lee, device(16)), "Cafe\u0301");

  // Each blocked folder's temporary name is taken by a folder with a file.
  const auto moves = folders::EffectiveFolders::device_moves(
      lib->folders(), folders::EffectiveFolders::compute(after));
  ASSERT_EQ(moves.size(), 7u);
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (moves[i].owner == folders::FolderOwner(device(12)) ||
        moves[i].owner == folders::FolderOwner(device(14)) ||
        moves[i].owner == folders::FolderOwner(device(16))) {
      put(moves[i].person_folder + "/" + rename_temporary_name(moves[i].from, i) + "/held.jpg");
    }
  }
  const auto disk_before = files_under(library);
  const std::string rows_before = index_paths();

  EXPECT_FALSE(lib->set_folders(after));
  EXPECT_TRUE(lib->rename_waiting());
  EXPECT_EQ(files_under(library), disk_before);
  EXPECT_EQ(index_paths(), rows_before);
  const auto now = lib->folders();
  EXPECT_EQ(now.device_folder(sam, device(11)), "Walk");
  EXPECT_EQ(now.device_folder(sam, device(12)), "Xeno");
  EXPECT_EQ(now.device_folder(sam, device(13)), "Zulu");
  EXPECT_EQ(now.device_folder(kim, device(15)), "Zed");
  EXPECT_EQ(now.device_folder(lee, device(17)), "Zed");

  const std::vector<WaitingRename> want{{"Walk", device(11), sam},       {"Xeno", device(12), sam},
                                        {"Caf\u00e9", device(14), kim},  {"Zed", device(15), kim},
                                        {"Cafe\u0301", device(16), lee}, {"Zed", device(17), lee}};
  const auto text = waiting_file();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(read_waiting_renames(paths.folder_renames), want);
  const auto [compact, keys] = jq_view();
  EXPECT_EQ(compact, *text + "\n");
  EXPECT_EQ(keys, "[[\"from\",\"owner\",\"person\"]]\n");
  EXPECT_EQ(text->find(' '), std::string::npos);
}

TEST_F(FolderRenames, WhileMaintenanceRunsEverythingWaitsUntilTheRetry) {
  open_with(before);
  const auto disk_before = files_under(library);
  const std::string rows_before = index_paths();
  {
    auto maintenance = lib->lock_maintenance();
    EXPECT_FALSE(lib->set_folders(swapped));
    EXPECT_EQ(files_under(library), disk_before);
    EXPECT_EQ(index_paths(), rows_before);
    EXPECT_TRUE(lib->rename_waiting());
    EXPECT_EQ(read_waiting_renames(paths.folder_renames),
              (std::vector<WaitingRename>{{"Alpha", device(11), sam}, {"Beta", device(12), sam}}));
    EXPECT_EQ(lib->folders().device_folder(sam, device(11)), "Alpha");

    // The same inputs again: the list has not changed, so the file is not
    // written again (the hand-made text stays).
    qor_testkit::write_file(paths.folder_renames, "written by hand");
    EXPECT_FALSE(lib->set_folders(swapped));
    EXPECT_EQ(waiting_file(), "written by hand");
  }
  lib->retry_folder_renames();
  EXPECT_FALSE(lib->rename_waiting());
  EXPECT_EQ(waiting_file(), std::nullopt);
  const std::set<std::string> want{"Sam/Alpha/b1.jpg", "Sam/Beta/a1.jpg", "Sam/Beta/sub/a2.jpg"};
  EXPECT_EQ(files_under(library), want);
  EXPECT_EQ(index_paths(), lines(want));
}

TEST_F(FolderRenames, ARefusedIndexMovePutsTheFoldersBackAndTheyWait) {
  open_with(before);
  const auto disk_before = files_under(library);
  const std::string rows_before = index_paths();
  // The second row move (into Alpha) fails, after the first went through.
  refuse(*lib, "refuse_alpha", "BEFORE UPDATE ON files WHEN NEW.rel_path LIKE 'Sam/Alpha/%'");

  EXPECT_FALSE(lib->set_folders(swapped));
  EXPECT_EQ(files_under(library), disk_before);
  EXPECT_EQ(index_paths(), rows_before);
  EXPECT_TRUE(lib->rename_waiting());
  EXPECT_EQ(lib->folders().device_folder(sam, device(11)), "Alpha");
  EXPECT_EQ(read_waiting_renames(paths.folder_renames),
            (std::vector<WaitingRename>{{"Alpha", device(11), sam}, {"Beta", device(12), sam}}));
  const auto warned = logged(
      "the index could not follow the device folder renames; the folders were moved back and their "
      "renames wait");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].fields.at("error").find("refused by the test"), std::string::npos);
  EXPECT_EQ(warned[0].fields.at("moved_back"), "2");

  // Retried like any blocked move once the index takes it.
  write_rows(*lib, [](ix::Index& i) { return i.conn().exec("DROP TRIGGER refuse_alpha"); });
  lib->retry_folder_renames();
  EXPECT_FALSE(lib->rename_waiting());
  EXPECT_EQ(waiting_file(), std::nullopt);
  EXPECT_EQ(index_paths(), lines(files_under(library)));
  EXPECT_TRUE(fs::exists(library / "Sam/Beta/sub/a2.jpg"));
}

// Where a folder application is cut by a kill: after every folder moved
// aside, or after the first took its new name (Alpha's folder is Beta, and
// Beta's waits aside).
enum class Cut { kBetweenTheSteps, kAfterTheFirstNewName };

class FolderRenamesCut : public FolderRenames, public ::testing::WithParamInterface<Cut> {
 protected:
  // Applies `swapped` in a child process that is killed at the cut.
  void apply_and_kill() {
    lib.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto opened = Library::open_with(config(), before, false);
      if (!opened) ::_exit(1);
      Library::FolderSeams seams;
      const auto kill = [] { ::raise(SIGKILL); };
      if (GetParam() == Cut::kBetweenTheSteps) {
        seams.between_steps = kill;
      } else {
        seams.after_new_name = kill;
      }
      auto maintenance = opened->library.lock_maintenance();
      opened->library.set_folders(swapped);  // waits: the lock is held
      opened->library.apply_folders(true, seams);
      ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }
};

TEST_P(FolderRenamesCut, AKilledRenameLosesNothingAndEndsInOneFolderPerDevice) {
  open_with(before);
  const std::string rows_before = index_paths();
  const auto disk_before = files_under(library);
  apply_and_kill();

  // Every file is whole, some under temporary names; the index still names
  // the old paths.
  const bool between = GetParam() == Cut::kBetweenTheSteps;
  std::set<std::string> cut;
  for (const auto& rel : disk_before) {
    std::string moved = rel;
    if (rel.starts_with("Sam/Alpha/"))
      moved.replace(0, 9, between ? "Sam/Alpha.qor-rename-0" : "Sam/Beta");
    if (rel.starts_with("Sam/Beta/")) moved.replace(0, 8, "Sam/Beta.qor-rename-1");
    cut.insert(moved);
    EXPECT_EQ(qor_testkit::read_file(library / moved), rel);
  }
  ASSERT_EQ(files_under(library), cut);

  // Started again as the engine starts: the family already names the
  // devices by their new names, and hands them to the library.
  auto reopened = Library::open_with(config(), swapped, false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().debug();
  lib.emplace(std::move(reopened->library));
  EXPECT_EQ(index_paths(), rows_before);
  EXPECT_TRUE(lib->set_folders(swapped));

  // One folder per device, under its new name, each with its own files.
  const std::set<std::string> want{"Sam/Alpha/b1.jpg", "Sam/Beta/a1.jpg", "Sam/Beta/sub/a2.jpg"};
  EXPECT_EQ(files_under(library), want);
  EXPECT_FALSE(fs::exists(library / "Sam/Alpha.qor-rename-0"));
  EXPECT_FALSE(fs::exists(library / "Sam/Beta.qor-rename-1"));
  for (const auto& rel : want) {
    const std::string was =
        rel.starts_with("Sam/Alpha/") ? "Sam/Beta/" + rel.substr(10) : "Sam/Alpha/" + rel.substr(9);
    EXPECT_EQ(qor_testkit::read_file(library / rel), was) << rel;
  }
  EXPECT_EQ(lib->folders().device_folder(sam, device(11)), "Beta");
  EXPECT_EQ(lib->folders().device_folder(sam, device(12)), "Alpha");
  EXPECT_FALSE(lib->rename_waiting());
  EXPECT_EQ(waiting_file(), std::nullopt);
  // A rename made again after its folders went back moves the rows with
  // them; a folder that went on to its new name leaves its rows to the
  // next scan, as a rename cut after its second step always has.
  EXPECT_EQ(index_paths(), between ? lines(want) : rows_before);
}

INSTANTIATE_TEST_SUITE_P(Cuts, FolderRenamesCut,
                         ::testing::Values(Cut::kBetweenTheSteps, Cut::kAfterTheFirstNewName),
                         [](const auto& info) {
                           return info.param == Cut::kBetweenTheSteps ? "BetweenTheSteps"
                                                                      : "AfterTheFirstNewName";
                         });

TEST_F(FolderRenames, AFolderLeftByACutRenameWhoseNamesAreTakenStaysWhole) {
  // Alpha's rename to Beta and Beta's to Gamma wait, Alpha's folder
  // aside, while folders Alpha and Beta both hold files again: no name is
  // free for it.
  qor_testkit::write_file(paths.folder_renames, waiting_renames_text(std::vector<WaitingRename>{
                                                                         {"Alpha", device(11), sam},
                                                                         {"Beta", device(12), sam}})
                                                    .value());
  fs::rename(library / "Sam/Alpha", library / "Sam/Alpha.qor-rename-0");
  put("Sam/Alpha/new.jpg");
  folders::FolderInputs after = before;
  after.devices[0].name = "Beta";
  after.devices[1].name = "Gamma";
  open_with(after);
  const auto disk_before = files_under(library);
  EXPECT_FALSE(lib->set_folders(after));
  const auto stays = logged("a folder left by a cut rename could not take its name; it stays");
  ASSERT_EQ(stays.size(), 1u);
  EXPECT_EQ(stays[0].fields.at("error"), "the name is taken");
  // Beta moves on to Gamma; Alpha's rename waits, as the folder left aside
  // holds the name it would move through, and that folder keeps every file.
  EXPECT_EQ(files_under(library), (std::set<std::string>{"Sam/Alpha.qor-rename-0/a1.jpg",
                                                         "Sam/Alpha.qor-rename-0/sub/a2.jpg",
                                                         "Sam/Alpha/new.jpg", "Sam/Gamma/b1.jpg"}));
  EXPECT_EQ(lib->folders().device_folder(sam, device(11)), "Alpha");
  EXPECT_EQ(files_under(library).size(), disk_before.size());
}

}  // namespace
