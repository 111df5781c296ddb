// Request field checks and the small notices of the engine state.
#include <gtest/gtest.h>

#include "qor/api/events/bus.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/state/engine/checks.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

using nlohmann::json;

std::string reason_of(const ApiError& e) {
  return (*e.details())["fields"][0]["problem"].get<std::string>();
}
std::string field_of(const ApiError& e) {
  return (*e.details())["fields"][0]["field"].get<std::string>();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Checks, Hashes) {
  const std::string good = repeat("ab", 32);
  struct Case {
    json body;
    std::string reason;
  };
  std::vector<Case> cases{
      {json::object(), "required"},
      {json{{"hashes", "x"}}, "required"},
      {json::array({good}), "required"},
      {json{{"hashes", json::array()}}, "out_of_range"},
      {json{{"hashes", json(std::vector<std::string>(10'001, good))}}, "out_of_range"},
      {json{{"hashes", {good, 7}}}, "not_allowed_characters"},
      {json{{"hashes", {good.substr(1)}}}, "not_allowed_characters"},
      {json{{"hashes", {repeat("zz", 32)}}}, "not_allowed_characters"},
  };
  for (const auto& c : cases) {
    auto r = hashes_field(c.body);
    ASSERT_FALSE(r) << c.body.dump().substr(0, 80);
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().code(), "validation_failed");
    EXPECT_EQ(r.error().message(), "hashes");
    EXPECT_EQ(reason_of(r.error()), c.reason) << c.body.dump().substr(0, 80);
  }
  const std::string other = repeat("0f", 32);
  auto ok = hashes_field(json{{"hashes", {other, good}}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].text(), other);
  auto most = hashes_field(json{{"hashes", json(std::vector<std::string>(10'000, good))}});
  EXPECT_TRUE(most);
}

TEST(Checks, Names) {
  const std::string forty = repeat("é", 39) + "x";  // 40 scalars, 79 bytes
  const std::string forty_one = repeat("😀", 41);
  EXPECT_TRUE(validate_names(forty, "Ann"));
  EXPECT_TRUE(validate_names(" The Family ", repeat("a", 40)));
  struct Case {
    std::string family, you, field;
  };
  for (const auto& c : std::vector<Case>{{forty_one, "Ann", "family_name"},
                                         {"   ", "Ann", "family_name"},
                                         {"", "Ann", "family_name"},
                                         {"Fam", "\t ", "your_name"},
                                         {"Fam", repeat("b", 41), "your_name"},
                                         {"  ", repeat("b", 41), "family_name"}}) {
    auto r = validate_names(c.family, c.you);
    ASSERT_FALSE(r) << c.family << "/" << c.you;
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().message(), c.field);
    EXPECT_EQ(field_of(r.error()), c.field);
    EXPECT_EQ(reason_of(r.error()), "required");
  }
}

TEST(Checks, RefusedFolder) {
  EXPECT_FALSE(refuse_folder(json{{"refused", nullptr}}));
  EXPECT_FALSE(refuse_folder(json::array()));
  auto e = refuse_folder(json{{"refused", "not_writable"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status(), 422);
  EXPECT_EQ(e->message(), "folder");
  EXPECT_EQ(*e->details(), (json{{"reason", "not_writable"}, {"fields", {{"folder", "refused"}}}}));
}

TEST(Checks, AppendRefusals) {
  auto skew = append_error(qor_record::record::AppendError::clock_skewed());
  EXPECT_EQ(skew.status(), 409);
  EXPECT_EQ(*skew.details(), (json{{"reason", "clock_skew"}}));
  auto other = append_error(qor_record::record::AppendError::not_member());
  EXPECT_EQ(other.status(), 500);
  EXPECT_EQ(other.message(), qor_record::record::AppendError::not_member().message());
}

TEST(Checks, StatusMayChange) {
  EXPECT_FALSE(EngineState::status_may_change(json::object()));
  EXPECT_FALSE(EngineState::status_may_change(json{{"type", 3}}));
  EXPECT_FALSE(EngineState::status_may_change(json{{"type", "status.changed"}}));
  EXPECT_FALSE(EngineState::status_may_change(json{{"type", "job.progress"}}));
  EXPECT_TRUE(EngineState::status_may_change(json{{"type", "photos.added"}}));
  // A drive copy under way stays quiet; its other changes do not.
  struct Case {
    json data;
    bool may_change;
  };
  for (const Case& c : std::vector<Case>{{{{"state", "copying"}, {"id", "d1"}}, false},
                                         {{{"state", "done"}}, true},
                                         {{{"state", 3}}, true},
                                         {json(), true},
                                         {json::array({"copying"}), true}}) {
    EXPECT_EQ(EngineState::status_may_change(json{{"type", "mirror.changed"}, {"data", c.data}}),
              c.may_change)
        << c.data;
    EXPECT_EQ(EngineState::status_may_change("mirror.changed", c.data), c.may_change) << c.data;
  }
  EXPECT_TRUE(EngineState::status_may_change("photos.added", json{{"state", "copying"}}));
}

TEST(Checks, PhotosChangedIsPublishedAndNoFamilyIs412) {
  auto clock = qor_clock::ManualClock::shared();
  clock->set_wall_ms(5'000);
  EngineStateConfig c;
  c.clock = clock;
  c.events = std::make_shared<qor_api::events::EventBus>(clock);
  auto rx = c.events->subscribe();
  auto s = EngineState::create(std::move(c));
  s->announce_photos_changed(3, 1);
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, "photos.changed");
  EXPECT_EQ((*ev)->at_ms, 5000);
  EXPECT_EQ((*ev)->data, (json{{"added", 3}, {"gone", 1}, {"changed", 0}, {"rebuild", false}}));

  for (auto e : {s->library().error(), s->running_node().error()}) {
    EXPECT_EQ(e.status(), 412);
    EXPECT_EQ(e.message(), "no family yet: finish first start");
  }
  EXPECT_TRUE(s->refresh_folders());
  EXPECT_EQ(s->node(), nullptr);
}

}  // namespace
}  // namespace qor_state
