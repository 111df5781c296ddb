// Every key store failure as the page sees it, and the trouble word each
// of those errors leaves behind.
#include <unistd.h>

#include "key_fixture.hpp"
#include "qor/clock/clock.hpp"

namespace qor_state::testing {
namespace {

using nlohmann::json;
using qor_state::online::key_error_for;
using qor_state::online::pending_error_for;

// Puts a bare text into the store kind of DeviceKeyError. The mapping tests below vary nothing but
// this text, so the answer they get follows from the wording of the failure and the store name
// beside it.
DeviceKeyError store_error(std::string_view text) {
  return DeviceKeyError::store(std::string(text));
}

// The reason counts only under the code key_store_lost. There, denied and marker are passed on,
// recovery_words leaves no word, and a reason that is absent, unknown, not a string or not in an
// object at all falls back to lost. A conflict needs no reason. The last row shows that a message
// is not searched: internal("denied") leaves nothing.
TEST(KeyTrouble, OfEachError) {
  struct Case {
    ApiError error;
    // An empty optional means that the error leaves no trouble word behind.
    std::optional<std::string_view> word;
  };
  const std::vector<Case> cases{
      {ApiError::key_store_lost("file", "recovery_words"), std::nullopt},
      {ApiError::key_store_lost("file", "lost"), "lost"},
      {ApiError::key_store_lost("keychain", "denied"), "denied"},
      {ApiError::key_store_lost("secret_service", "marker"), "marker"},
      {ApiError::key_store_lost("file", "anything"), "lost"},
      {ApiError::make(503, "key_store_lost", "x"), "lost"},
      {ApiError::make(503, "key_store_lost", "x").with_details(json{{"reason", 3}}), "lost"},
      {ApiError::make(503, "key_store_lost", "x").with_details(json::array({"denied"})), "lost"},
      {ApiError::key_store_conflict("file"), "conflict"},
      {ApiError::key_store_locked("secret_service", "locked"), std::nullopt},
      {ApiError::key_store_refused("other"), std::nullopt},
      {ApiError::internal("denied"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the error's body to a failure, since the rows of the table have no names.
    SCOPED_TRACE(c.error.body());
    EXPECT_EQ(key_trouble_of(c.error), c.word);
  }
}

// Two different texts, kNotAvailable and kNotYet, meet in the same reason, not_available. A
// conflict carries the store but no reason.
TEST(KeyErrors, EveryProblemOfTheStoreIsA503WithItsDetails) {
  namespace texts = sys::texts;
  struct Case {
    std::string_view text;
    std::string_view code;
    json details;
  };
  const std::string store = "secret_service";
  const std::vector<Case> cases{
      {texts::kLocked, "key_store_locked", {{"store", store}, {"reason", "locked"}}},
      {texts::kNotAvailable, "key_store_locked", {{"store", store}, {"reason", "not_available"}}},
      {texts::kNotYet, "key_store_locked", {{"store", store}, {"reason", "not_available"}}},
      {texts::kNotAllowed, "key_store_locked", {{"store", store}, {"reason", "not_allowed"}}},
      {texts::kTwoKeys, "key_store_conflict", {{"store", store}}},
      {texts::kKeyMissing, "key_store_lost", {{"store", store}, {"reason", "lost"}}},
      {texts::kDenied, "key_store_lost", {{"store", store}, {"reason", "denied"}}},
      {texts::kMarkerUnreadable, "key_store_lost", {{"store", store}, {"reason", "marker"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Inside a longer text as the stores give them.
    auto e = key_error_for(
        store, store_error(std::string("reading the system key store: ") + std::string(c.text)));
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.code(), c.code);
    // The whole object is compared, so a detail that is added or dropped fails the test as much as
    // a wrong one. The order of the keys does not matter to json objects.
    EXPECT_EQ(*e.details(), c.details);
    // A known problem is the same error whatever the store.
    EXPECT_EQ(key_error_for("file", store_error(c.text)).code(), c.code);
  }
  // The page gets fixed sentences for known problems; the store's own text does not show through,
  // unlike the internal errors further down.
  auto locked = key_error_for(store, store_error(texts::kLocked));
  EXPECT_EQ(locked.message(), "the system key store cannot be used now");
  EXPECT_EQ(key_error_for(store, store_error(texts::kTwoKeys)).message(),
            "two different keys are kept for this computer");
  EXPECT_EQ(key_error_for(store, store_error(texts::kDenied)).message(),
            "this computer's key cannot be used");
}

// A text that matches no known problem is judged by the store name: for "file" it becomes a 503
// refusal, for the two system stores a 500.
TEST(KeyErrors, OtherFailuresOfTheKeyFileAreRefusalsAndOfOtherStoresInternal) {
  // Since no known refusal fits this text, the reason is other. These details hold no store, and
  // the message does not repeat the text about the disk.
  auto other = key_error_for("file", store_error("writing the key file: disk on fire"));
  EXPECT_EQ(other.status(), 503);
  EXPECT_EQ(other.code(), "key_store_refused");
  EXPECT_EQ(other.message(), "the key store refuses to keep the device key");
  EXPECT_EQ(*other.details(), (json{{"reason", "other"}}));

  // Here the store's text does reach the message, after a fixed opening.
  for (std::string_view store : {"secret_service", "keychain"}) {
    auto e = key_error_for(store, store_error("the keyring crashed"));
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.code(), "internal");
    EXPECT_EQ(e.message(), "the key store did not answer: the keyring crashed");
  }
  // Failures that are not the store's: 500 with their own text.
  for (const auto& e :
       {DeviceKeyError::lost("the stored item is not valid"), DeviceKeyError::mismatch()}) {
    // Run with "file" on purpose: an unknown store failure would be a refusal there, so a 500
    // shows that the kind of the error is looked at before the store name.
    auto mapped = key_error_for("file", e);
    EXPECT_EQ(mapped.status(), 500);
    EXPECT_EQ(mapped.message(), e.message());
  }
}

// Refusals are read from the key file store's own failures.
TEST_F(KeyStateTest, AFileSystemWithoutHardLinksIsRefusedAsNotPrivate) {
  // The hook is asked by step name. An error code with a value makes that step fail, and an empty
  // one lets it go on, so just the hard link fails here.
  auto no_links =
      qor_files::SafeFs::make(qor_clock::SystemClock::shared())
          .with_step_hook([](std::string_view step, const fs::path&) -> std::error_code {
            if (step == "link") return std::make_error_code(std::errc::operation_not_permitted);
            return {};
          });
  ks::linux::FileKeyStore store(keys, no_links);
  // The error comes from a real load_or_create run on the file store, not from store_error, so a
  // change in the store's wording that the mapping no longer recognises would fail here.
  auto r = ks::load_or_create_device_keys(store, *clock);
  ASSERT_FALSE(r);
  auto e = key_error_for("file", r.error());
  EXPECT_EQ(e.code(), "key_store_refused");
  EXPECT_EQ(*e.details(), (json{{"reason", "not_private"}}));
}

TEST_F(KeyStateTest, AKeysFolderOfAnotherUserIsRefusedAsSuch) {
  // Changing a folder's owner to another user takes privileges, so an ordinary run skips the test
  // instead of failing at chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  // The folder has to exist before its owner can be changed; left to itself, the store would make
  // one owned by the test's user.
  fs::create_directories(keys);
  ASSERT_EQ(::chown(keys.c_str(), 65534, 65534), 0);
  ks::linux::FileKeyStore store(keys);
  auto r = ks::load_or_create_device_keys(store, *clock);
  ASSERT_FALSE(r);
  // Uses key_error, which takes a state where key_error_for takes a store name. The state is made
  // without a system store, on the same keys folder.
  auto e = qor_state::online::key_error(*make_keyed(), r.error());
  EXPECT_EQ(e.status(), 503);
  EXPECT_EQ(e.code(), "key_store_refused");
  EXPECT_EQ(*e.details(), (json{{"reason", "other_user"}}));
}

// The store name does not decide here as it does for device keys: "the keyring crashed" from
// secret_service is a 500 through key_error_for, but a 503 refusal with reason other through
// pending_error_for.
TEST(KeyErrors, PendingItemFailuresAreNever500) {
  auto unreadable = RecoveryPendingError::unusable("the stored item is not valid");
  for (std::string_view store : {"file", "secret_service", "keychain"}) {
    SCOPED_TRACE(store);
    auto e = pending_error_for(store, unreadable);
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.code(), "key_store_refused");
    EXPECT_EQ(*e.details(), (json{{"reason", "other"}}));
    auto crashed = pending_error_for(store, RecoveryPendingError::store("the keyring crashed"));
    EXPECT_EQ(crashed.code(), "key_store_refused");
    EXPECT_EQ(*crashed.details(), (json{{"reason", "other"}}));
  }
  // Known texts are still recognised first, so a locked keychain stays key_store_locked and does
  // not sink into the general refusal.
  auto locked =
      pending_error_for("keychain", RecoveryPendingError::store(std::string(sys::texts::kLocked)));
  EXPECT_EQ(locked.code(), "key_store_locked");
  EXPECT_EQ(*locked.details(), (json{{"reason", "locked"}, {"store", "keychain"}}));
  auto lost =
      pending_error_for("file", RecoveryPendingError::store(std::string(sys::texts::kKeyMissing)));
  EXPECT_EQ(lost.code(), "key_store_lost");
}

}  // namespace
}  // namespace qor_state::testing
