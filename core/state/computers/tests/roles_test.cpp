// Role options, the role checks and this computer's own options over a
// real library whose disk figures the test sets.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "computer_plan_fixture.hpp"
#include "qor/state/computers/engine_reads.hpp"
#include "qor/state/computers/roles.hpp"

namespace second_computer_roles_test {
namespace {

using namespace qor_state::computers;
namespace fs = std::filesystem;
using qor_library::diskguard::Space;

// Checks how a role word is parsed, how free disk room turns into role options, and when a chosen
// role is refused. The plain tests feed fixed disk figures through a fake space source and compare
// the suggestion, its JSON and the 422 details. The fixture tests then build the same options from
// a scanned library, first through a stub of the reads and then through an engine state. The sizes
// rest on one sum: a Photo home or Mirror needs 10 GiB plus the library, a Viewer 10 GiB alone.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Answers each question with the same figures, or with an I/O error when built with nullopt, and
// keeps the paths asked in order, so a test can tell which folder was measured.
class RecordingSpace final : public qor_library::diskguard::SpaceSource {
 public:
  explicit RecordingSpace(std::optional<Space> answer) : answer_(answer) {}
  std::string debug() const override { return "RecordingSpace"; }
  std::expected<Space, std::error_code> space(const fs::path& path) const override {
    std::lock_guard lock(mu_);
    asked.push_back(path);
    if (!answer_) return std::unexpected(std::make_error_code(std::errc::io_error));
    return *answer_;
  }
  // Mutable because space() is const. The lock covers the writes in space() only; tests read the
  // list directly, after the calls have returned.
  mutable std::vector<fs::path> asked;

 private:
  std::optional<Space> answer_;
  mutable std::mutex mu_;
};

TEST(RoleWords, TheBodyNamesAComputerRole) {
  EXPECT_EQ(parse_role({{"role", "photo_home"}}), Role::photo_home);
  EXPECT_EQ(parse_role({{"role", "mirror"}}), Role::mirror);
  EXPECT_EQ(parse_role({{"role", "viewer"}}), Role::viewer);
  // One body per way to go wrong: wrong case, a number, an unknown word, a missing key, null, and
  // a body that is no object. The last must give the same 422 on the field "role" instead of
  // throwing.
  for (const nlohmann::json& body :
       {nlohmann::json{{"role", "Viewer"}}, nlohmann::json{{"role", 3}},
        nlohmann::json{{"role", "phone"}}, nlohmann::json::object(),
        nlohmann::json{{"role", nullptr}}, nlohmann::json::array()}) {
    auto r = parse_role(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().status(), 422) << body;
    EXPECT_EQ(r.error().details()->at("fields")[0]["field"], "role") << body;
    EXPECT_EQ(r.error().details()->at("fields")[0]["problem"], "out_of_range") << body;
  }
  EXPECT_EQ(role_word(Role::photo_home), "photo_home");
}

TEST(RoleOptions, AFolderIsMeasuredAtItsNearestExistingAncestor) {
  qor_testkit::TempDir dir("qor-roles");
  RecordingSpace space(Space{100 * kGiB, 50 * kGiB});
  // None of the three folders exists, so the search climbs to the temporary folder, and that is
  // the only path asked. With 5 GiB of photos a Mirror needs 15 GiB, which the 50 GiB free cover.
  const auto s = suggestion_for(space, dir.path() / "Photos" / "not" / "yet", true, 5 * kGiB);
  EXPECT_EQ(space.asked, std::vector{dir.path()});
  EXPECT_EQ(s.free_bytes, 50 * kGiB);
  EXPECT_EQ(s.suggested, Role::mirror);

  // A relative path with no existing part runs out of parents, and the current folder is measured
  // instead of an empty path.
  suggestion_for(space, "no-such-top/deeper", true, 1);
  EXPECT_EQ(space.asked.back(), fs::path("."));

  // No library size: only the Viewer fits and is suggested.
  const auto none = suggestion_for(space, dir.path(), false, 7);
  // The 7 passed as library size is ignored because the flag before it is false: library_bytes is
  // 0 and each role asks the bare 10 GiB. Photo home and Mirror do not fit even with 50 GiB free,
  // as their real need is unknown.
  EXPECT_EQ(
      role_options_json(none),
      (nlohmann::json{
          {"free_bytes", 50 * kGiB},
          {"library_bytes", 0},
          {"options",
           {{{"role", "photo_home"},
             {"fits", false},
             {"suggested", false},
             {"needs_bytes", 10 * kGiB}},
            {{"role", "mirror"}, {"fits", false}, {"suggested", false}, {"needs_bytes", 10 * kGiB}},
            {{"role", "viewer"},
             {"fits", true},
             {"suggested", true},
             {"needs_bytes", 10 * kGiB}}}}}));

  // A disk that cannot be measured counts as having no free room, so even the Viewer does not fit.
  RecordingSpace failing(std::nullopt);
  const auto nothing = suggestion_for(failing, dir.path(), true, 1);
  EXPECT_FALSE(nothing.fits(Role::viewer));
  EXPECT_FALSE(nothing.fits(Role::mirror));
  EXPECT_EQ(nothing.free_bytes, 0u);
}

TEST(RoleOptions, RolesWithoutAnOptionAreLeftOut) {
  RoleSuggestion s;
  // Given with the Viewer first, yet the JSON puts the Mirror first: the output follows its own
  // role order, not that of the vector. Photo home has no option here, so two entries remain.
  s.options = {{7, Role::viewer, true}, {9, Role::mirror, false}};
  s.free_bytes = 8;
  const auto j = role_options_json(s);
  ASSERT_EQ(j["options"].size(), 2u);
  EXPECT_EQ(j["options"][0]["role"], "mirror");
  EXPECT_EQ(j["options"][1]["role"], "viewer");
  EXPECT_EQ(j["options"][1]["suggested"], true);
}

TEST(RoleChecks, FitAndFileSystem) {
  // With 11 GiB free the Viewer's 10 GiB fit, but the Mirror's 10 + 5 = 15 GiB do not.
  const auto s =
      qor_roles::computer_plan::suggest::suggest(100 * kGiB, 11 * kGiB, true, 5 * kGiB, {});
  ASSERT_FALSE(s.fits(Role::mirror));
  EXPECT_TRUE(check_role_fits(s, Role::viewer, std::nullopt).has_value());
  // The role the computer proposed itself passes without room.
  EXPECT_TRUE(check_role_fits(s, Role::mirror, Role::mirror).has_value());
  // The same choice as above, but the computer had proposed the Viewer, so the lack of room now
  // counts and the refusal carries both figures.
  auto refused = check_role_fits(s, Role::mirror, Role::viewer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status(), 422);
  EXPECT_EQ(*refused.error().details(), (nlohmann::json{{"reason", "does_not_fit"},
                                                        {"needs_bytes", 15 * kGiB},
                                                        {"free_bytes", 11 * kGiB}}));
  // An empty suggestion has no figure for the Mirror, so the refusal reports needs_bytes as null,
  // not as 0, which would read as no need at all.
  auto no_option = check_role_fits(RoleSuggestion{}, Role::mirror, std::nullopt);
  ASSERT_FALSE(no_option.has_value());
  EXPECT_TRUE(no_option.error().details()->at("needs_bytes").is_null());

  // The two roles that keep the full photo files are refused on a file system with the 4 GB file
  // limit; the Viewer below passes even there.
  for (Role r : {Role::photo_home, Role::mirror}) {
    auto fat = check_big_files_role(r, true);
    ASSERT_FALSE(fat.has_value());
    EXPECT_EQ(fat.error().status(), 422);
    EXPECT_EQ(*fat.error().details(), (nlohmann::json{{"reason", "fat32_4gb_limit"}}));
    EXPECT_TRUE(check_big_files_role(r, false).has_value());
  }
  EXPECT_TRUE(check_big_files_role(Role::viewer, true).has_value());
}

class OwnOptions : public computer_test::MirrorLibraryTest {
 protected:
  // Stands in for the engine: an unset `lib` gives the 412 of a computer without a family, and
  // `role` may be left empty. The node answers without error, so a failure here comes from the
  // library.
  struct Reads final : RoleReads {
    std::optional<Library> lib;
    std::optional<Role> role;
    std::expected<Library, ApiError> library() const override {
      if (!lib)
        return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
      return *lib;
    }
    std::expected<void, ApiError> node() const override { return {}; }
    std::optional<Role> own_role() const override { return role; }
  };
};

TEST_F(OwnOptions, TheLibraryHereAgainstItsDisk) {
  // Put in place before open(), so that the opened library measures its disk through it; the
  // free_bytes expected below are these 20 GiB.
  space = std::make_shared<RecordingSpace>(Space{100 * kGiB, 20 * kGiB});
  put("Mum/a.jpg", computer_test::picture(1));
  open();
  scan();
  Reads reads;
  // The library's own error is passed on as it is, before any option is worked out.
  EXPECT_EQ(own_role_options(reads).error().status(), 412);
  reads.lib = *lib;
  reads.role = Role::mirror;
  auto j = own_role_options(reads);
  ASSERT_TRUE(j.has_value()) << j.error().message();
  // The scan found this one photo, so its size is the whole library and is added to the Mirror's
  // 10 GiB below.
  const std::uint64_t bytes = computer_test::picture(1).size();
  EXPECT_EQ((*j)["current"], "mirror");
  EXPECT_EQ((*j)["library_bytes"], bytes);
  EXPECT_EQ((*j)["free_bytes"], 20 * kGiB);
  EXPECT_EQ((*j)["options"][1], (nlohmann::json{{"role", "mirror"},
                                                {"fits", true},
                                                {"suggested", true},
                                                {"needs_bytes", 10 * kGiB + bytes}}));
  reads.role.reset();
  EXPECT_TRUE(own_role_options(reads)->at("current").is_null());
}

TEST_F(OwnOptions, OverTheEngineState) {
  qor_engine::EngineStateConfig c;
  c.clock = clock;
  auto state = qor_state::EngineState::create(std::move(c));
  // Made while the state is still empty and kept across set_library() below, which shows that the
  // reads look at the state on each call and hold no early copy.
  const EngineReads reads(state, me);
  EXPECT_EQ(own_role_options(reads).error().status(), 412);
  EXPECT_EQ(reads.node().error().status(), 412);
  EXPECT_FALSE(reads.own_role().has_value());
  open();
  state->set_library(*lib);
  ASSERT_TRUE(reads.library().has_value());
  EXPECT_EQ(reads.library()->folder(), lib->folder());
}

}  // namespace
}  // namespace second_computer_roles_test
