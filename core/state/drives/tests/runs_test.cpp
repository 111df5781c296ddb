// Copy runs of a backup drive asked for by the page, over a real library,
// the real drive engine and a Mirror folder on a plain folder: one run per
// drive at a time, the page's events of a run, its last run recorded, and
// the refusals of copy now.

#include "qor/state/drives/runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/testkit/command.hpp"

namespace drives_test {
namespace {

using computer_test::picture;

class DriveRuns : public Drives {
 protected:
  void SetUp() override {
    Drives::SetUp();
    for (std::uint32_t i = 0; i < 4; ++i) put("Mum/p" + std::to_string(i) + ".png", picture(i));
    scan();
    record_drive(a, "Stick");
    volumes.push_back(volume("usb1", usb));
    root = mirror_folder(usb, a);
  }

  static std::vector<json> events(qor_api::events::Receiver& rx, std::string_view type) {
    std::vector<json> out;
    while (auto ev = rx.try_recv())
      if ((*ev)->type == type) out.push_back((*ev)->data);
    return out;
  }

  DriveId a = drive_id(0xa1);
  fs::path usb = dir.path() / "media" / "usb";
  fs::path root;
};

TEST_F(DriveRuns, a_copy_now_runs_once_per_drive_and_the_page_hears_its_start_progress_and_end) {
  const auto state = home();
  auto rx = bus->subscribe();
  auto jobs = std::make_shared<qor_api::jobs::JobStore>();
  const auto job = jobs->start("mirror_copy", 0);

  auto pending = sm::mirror_copy_now(*state, a.text());
  ASSERT_TRUE(pending.has_value()) << error_of(pending.error());
  EXPECT_EQ(error_of(sm::mirror_copy_now(*state, a.text()).error()),
            R"(409 conflict a copy to this drive is running {"reason":"already_copying"})");

  auto report = sm::run_usb(*state, std::move(*pending), sm::RunJob{jobs, job.id});
  ASSERT_TRUE(report.has_value()) << error_of(report.error());
  EXPECT_EQ(report->outcome, qor_roles::usb::PassOutcome::complete);
  EXPECT_EQ(report->copied, 4U);
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::string rel = "Mum/p" + std::to_string(i) + ".png";
    EXPECT_EQ(qor_testkit::read_file(root / rel), picture(i)) << rel;
  }
  const auto last = state->usb_mirrors().last(a.text());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->outcome, "complete");
  EXPECT_FALSE(state->usb_mirrors().is_running(a.text()));

  // The start, progress once (the clock stood still), the end.
  const auto changed = events(rx, "mirror.changed");
  ASSERT_EQ(changed.size(), 3U) << json(changed).dump();
  EXPECT_EQ(changed.front(), json({{"mirror_id", a.text()}}));
  EXPECT_EQ(changed[1].at("state"), "copying");
  EXPECT_EQ(changed.back(), json({{"mirror_id", a.text()}}));
  EXPECT_EQ(jobs->get(job.id)->total, changed[1].at("total").get<std::uint64_t>());

  // The run ended: the next one may start.
  EXPECT_TRUE(sm::mirror_copy_now(*state, a.text()).has_value());
}

TEST_F(DriveRuns, copy_now_refuses_an_unknown_an_unplugged_or_a_held_drive) {
  const auto state = home();
  EXPECT_EQ(error_of(sm::mirror_copy_now(*state, drive_id(0xee).text()).error()),
            "404 not_found no such backup drive");
  const std::vector<std::string> examples{"Mum/p0.png"};
  ASSERT_TRUE(lib->note_changes(1'000'000, examples).has_value());
  EXPECT_EQ(
      error_of(sm::mirror_copy_now(*state, a.text()).error()),
      R"(423 paused_by_guard the mass-change guard has stopped copying {"reason":"paused_by_guard"})");
  volumes.clear();
  EXPECT_EQ(error_of(sm::mirror_copy_now(*state, a.text()).error()),
            R"(409 conflict the drive is not plugged in {"reason":"not_plugged_in"})");
  EXPECT_EQ(error_of(sm::mirror_copy_now(*engine(TestFamily::id(f.viewer)), a.text()).error()),
            "403 role_not_allowed only a Photo home manages a backup drive");
}

}  // namespace
}  // namespace drives_test
