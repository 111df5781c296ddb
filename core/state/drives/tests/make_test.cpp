// Making a backup drive on the Photo home over a real library, the real
// drive engine and plain folders standing for volumes: the refusals in the
// order the page meets them, the drive's name and folder, the record's new
// drive and its first run, and two makes at once.

#include "qor/state/drives/make.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/state/drives/drive_files.hpp"

namespace drives_test {
namespace {

using computer_test::picture;

// Fixture for making drives: a scanned library of three photos and one volume, usb1, on a plain
// folder. Each test brings up its own engine and can add volumes before it does.
class DriveMake : public Drives {
 protected:
  // The base fixture goes first, since putting photos and scanning need its library. Photos 0 to 2
  // are the pictures that the first run is later compared with, byte for byte.
  void SetUp() override {
    Drives::SetUp();
    for (std::uint32_t i = 0; i < 3; ++i) put("Mum/p" + std::to_string(i) + ".png", picture(i));
    scan();
    volumes.push_back(volume("usb1", usb));
  }

  std::vector<sm::RecordedDrive> recorded(const EngineState& state) {
    return sm::usb_recorded(*state.record());
  }

  // Names directly inside a folder, without descending. They are sorted because directory
  // iteration promises no order and the tests compare whole lists.
  std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }

  // Built from the base fixture's temporary folder, which exists by then because base classes are
  // initialised before members.
  fs::path usb = dir.path() / "media" / "usb";
};

TEST_F(DriveMake, a_volume_becomes_a_recorded_drive_whose_first_run_copies_the_library) {
  const auto state = home();
  // Subscribed before the make, so that the event it publishes is there for the try_recv below.
  auto rx = bus->subscribe();
  auto made = sm::mirror_make(*state, json{{"drive_id", "usb1"}, {"name", "  Trip  "}});
  ASSERT_TRUE(made.has_value()) << error_of(made.error());

  const auto drives = recorded(*state);
  ASSERT_EQ(drives.size(), 1U);
  EXPECT_EQ(drives[0].id.text(), made->id);
  // Sent as given, not replaced by the label; the record cleans its names.
  EXPECT_EQ(drives[0].name, "Trip");
  // No folder was asked for, so the photos go into one with the default name, and nothing else
  // lies at the top of the volume.
  EXPECT_EQ(entries_of(usb), std::vector<std::string>{"Family Photos"});
  EXPECT_EQ(sm::recalled_internal(sm::drives_folder(*lib), made->id), false);
  EXPECT_TRUE(sm::read_second_drive_tags(*lib).empty());
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->type, "mirror.changed");
  EXPECT_EQ((*ev)->data, json({{"mirror_id", made->id}}));

  // The prepared run holds the drive: nothing else may copy to it meanwhile.
  EXPECT_EQ(refusal(sm::mirror_copy_now(*state, made->id)),
            R"(409 conflict a copy to this drive is running {"reason":"already_copying"})");
  // The run is moved out of the make's result and consumed here; after this line only the id in
  // `made` is still of use.
  auto report = sm::run_usb(*state, std::move(made->first_run), std::nullopt);
  ASSERT_TRUE(report.has_value()) << error_of(report.error());
  EXPECT_EQ(report->outcome, qor_roles::usb::PassOutcome::complete);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::string rel = "Mum/p" + std::to_string(i) + ".png";
    EXPECT_EQ(qor_testkit::read_file(usb / "Family Photos" / rel), picture(i)) << rel;
  }

  // The volume holds the family's drive now; the drive engine says so.
  EXPECT_EQ(refusal(sm::mirror_make(*state, json{{"drive_id", "usb1"}})).substr(0, 12),
            "409 conflict");
}

// Each case breaks a rule while later ones may be broken too, so its answer shows which check
// comes first. The Viewer asking for a second drive gets 404 and not the 403 of the role check,
// and an empty body on the Viewer gets that 403 and not the 422 for a lacking id.
TEST_F(DriveMake, a_make_is_refused_in_the_order_the_page_meets_its_problems) {
  volumes.push_back(volume("library", dir.path()));
  const auto home_state = home();
  const auto viewer = engine(TestFamily::id(f.viewer));
  const auto switched = home();
  // A separate engine, so that second drives are switched on for its cases alone and stay off in
  // home_state.
  switched->second_drive_flag()->store(true);
  const auto kind_field = R"({"fields":[{"field":"kind","problem":"unknown"}]})";
  const auto id_field = R"({"fields":[{"field":"drive_id","problem":"required"}]})";
  // Holds its engine by reference, so the engines above must outlive the table.
  struct Case {
    const char* what;
    const EngineState& state;
    json body;
    std::string answer;
  };
  // The kind 5 appears with the switch on and off: on, it is refused as an unknown kind; off, it
  // is passed over and the lacking drive_id is answered instead.
  const std::vector<Case> cases{
      {"second drives unseen, even on a Viewer",
       *viewer,
       {{"kind", "second_drive"}},
       "404 not_found not found"},
      {"an unknown kind with second drives",
       *switched,
       {{"kind", "floppy"}, {"drive_id", "usb1"}},
       std::string("422 validation_failed kind ") + kind_field},
      {"a kind that is no text",
       *switched,
       {{"kind", 5}, {"drive_id", "usb1"}},
       std::string("422 validation_failed kind ") + kind_field},
      {"the Photo home check before the id", *viewer, json::object(),
       "403 role_not_allowed only a Photo home manages a backup drive"},
      {"no id",
       *home_state,
       {{"kind", 5}},
       std::string("422 validation_failed drive_id ") + id_field},
      {"an id that is no text",
       *home_state,
       {{"drive_id", 7}},
       std::string("422 validation_failed drive_id ") + id_field},
      {"a body that is no object", *home_state, json::array({"usb1"}),
       std::string("422 validation_failed drive_id ") + id_field},
      {"a path is no volume id",
       *home_state,
       {{"drive_id", usb.string()}},
       "404 not_found no such drive"},
      {"the library's own volume",
       *home_state,
       {{"drive_id", "library"}},
       R"(422 validation_failed this drive cannot be a backup drive {"reason":"photo_home_disk"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(sm::mirror_make(c.state, c.body)), c.answer) << c.what;
  }
  // Checked once after all the cases: a refusal must leave neither an entry in the record nor a
  // folder on the volume.
  EXPECT_TRUE(recorded(*home_state).empty());
  EXPECT_TRUE(entries_of(usb).empty()) << "a refused make wrote on the volume";
}

TEST_F(DriveMake,
       a_drive_without_a_usable_name_takes_its_volume_label_and_its_folder_stays_inside) {
  volumes.push_back(volume("usb2", dir.path() / "media" / "usb2"));
  // With no label left to fall back on, this drive must end up with the fixed name.
  volumes.back().label.clear();
  const auto state = home();

  // A name of blanks alone counts as none, so the label usb1 is taken.
  auto labelled = sm::mirror_make(
      *state, json{{"drive_id", "usb1"}, {"name", " \t "}, {"folder", "../../etc"}});
  ASSERT_TRUE(labelled.has_value()) << error_of(labelled.error());
  // A name that is no text does not refuse the make, unlike a drive_id that is no text.
  auto bare = sm::mirror_make(*state, json{{"drive_id", "usb2"}, {"name", 12}});
  ASSERT_TRUE(bare.has_value()) << error_of(bare.error());

  const auto name_of = [&](const std::string& id) {
    for (const auto& d : recorded(*state))
      if (d.id.text() == id) return d.name;
    return std::string("(not recorded)");
  };
  EXPECT_EQ(name_of(labelled->id), "usb1");
  EXPECT_EQ(name_of(bare->id), "USB drive");
  // One folder, made inside the volume, whatever the page asked for.
  const auto made = entries_of(usb);
  ASSERT_EQ(made.size(), 1U);
  EXPECT_TRUE(fs::is_directory(usb / made[0]));
  // Still just the two volumes here: no folder was made beside them.
  EXPECT_EQ(entries_of(dir.path() / "media"), (std::vector<std::string>{"usb", "usb2"}));
}

TEST_F(DriveMake, two_makes_at_once_run_in_turn_and_both_drives_are_recorded) {
  volumes.push_back(volume("usb2", dir.path() / "media" / "usb2"));
  const auto state = home();
  // Empty until its thread fills it. Each thread writes only its own result, so the two need no
  // lock between them.
  std::optional<std::expected<sm::MadeDrive, ApiError>> first;
  std::optional<std::expected<sm::MadeDrive, ApiError>> second;
  {
    // Both threads are joined where this block ends, which is what makes reading the results below
    // sound.
    std::jthread a([&] { first.emplace(sm::mirror_make(*state, json{{"drive_id", "usb1"}})); });
    std::jthread b([&] { second.emplace(sm::mirror_make(*state, json{{"drive_id", "usb2"}})); });
  }
  ASSERT_TRUE(first->has_value()) << error_of(first->error());
  ASSERT_TRUE(second->has_value()) << error_of(second->error());
  EXPECT_NE((*first)->id, (*second)->id);
  EXPECT_EQ(recorded(*state).size(), 2U);

  // A prepared run dropped unrun lets the drive be copied to again.
  const auto id = (*first)->id;
  first.reset();
  EXPECT_FALSE(state->usb_mirrors().is_running(id));
}

}  // namespace
}  // namespace drives_test
