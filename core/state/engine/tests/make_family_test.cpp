// A new family made in a temporary folder with a node on 127.0.0.1, and its
// recovery words from the key store until they are saved: on the key file
// store, and on an in-memory system store that can lock, give back other
// bytes or refuse a deletion.

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "held_port.hpp"
#include "make_family_fixture.hpp"
#include "qor/testing/paths.hpp"

namespace qor_state::testing {
namespace {

using nlohmann::json;

// The in-memory system store with two faults of its own: the pending item
// read back as other bytes, and its deletion refused.
class TwistedStore final : public sys::SystemKeyStore {
 public:
  explicit TwistedStore(std::shared_ptr<keystore_test::FakeSystemStore> inner)
      : inner_(std::move(inner)) {}

  // Both faults start switched off, so the store behaves like the fake until a test arms it, which
  // may be in the middle of the test.
  std::atomic<bool> other_bytes{false};
  std::atomic<bool> refuse_delete{false};

  ks::StoreKind kind() const override { return inner_->kind(); }
  ks::StoreState state() override { return inner_->state(); }
  ks::KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(ks::KeyItem item) override {
    auto r = inner_->load(item);
    // Errors, a missing item and an empty item pass through unchanged. The check for empty also
    // guards the index below, since size() - 1 would wrap around at zero.
    if (item == ks::KeyItem::RecoveryPending && other_bytes && r && *r && !(*r)->empty()) {
      auto changed = qor_crypto::SecretBytes::copy_of((*r)->span());
      // Flips the lowest bit of the last byte in a copy: 0x10 would come back as 0x11. The length
      // stays the same and the fake still holds the true bytes, so just a comparison of contents
      // can notice it.
      changed[changed.size() - 1] ^= 0x01;
      return std::optional(std::move(changed));
    }
    return r;
  }
  ks::KeyStoreResult<bool> create(ks::KeyItem item, std::span<const std::uint8_t> bytes) override {
    return inner_->create(item, bytes);
  }
  ks::KeyStoreResult<void> store(ks::KeyItem item, std::span<const std::uint8_t> bytes) override {
    return inner_->store(item, bytes);
  }
  ks::KeyStoreResult<void> delete_item(ks::KeyItem item) override {
    // Refused before the inner store is called, so the item is still in the fake afterwards.
    if (item == ks::KeyItem::RecoveryPending && refuse_delete) {
      return std::unexpected(ks::KeyStoreError::unavailable("the test refused the deletion"));
    }
    return inner_->delete_item(item);
  }
  ks::KeyStoreResult<void> set_aside(ks::KeyItem item, std::uint64_t stamp) override {
    return inner_->set_aside(item, stamp);
  }
  ks::KeyStoreResult<void> clean_up() override { return inner_->clean_up(); }

 private:
  std::shared_ptr<keystore_test::FakeSystemStore> inner_;
};

// Follows one family the whole way: the answer, family.json, the signed-up chains in the record,
// the words, and saving them. Without a system store the secret lies in a key file.
TEST_F(MakeFamilyTest, MakesTheFamilyAndShowsItsWordsUntilSaved) {
  make_state();
  auto answer = create();
  ASSERT_TRUE(answer) << answer.error().body();
  // Both ids come from the fixture's own keys and secret, so the answer and the files are checked
  // against something they did not produce.
  const auto me = keys_of_this_computer->device_id();
  const auto family = secret->family_id();
  EXPECT_EQ(answer->at("family_id"), family.text());
  EXPECT_EQ(answer->at("device_id"), me.text());
  EXPECT_EQ(answer->at("person_folder").get<std::string>(), (photos / "Anna").string());
  EXPECT_EQ(answer->at("recovery_key"), "not_saved");
  EXPECT_EQ(state->step(), Step::recovery_key);
  EXPECT_EQ(words_state(), "not_saved");
  EXPECT_TRUE(state->remembered_folder() == photos);

  const qor_library::qordir::QorPaths paths(photos);
  const auto doc = read_json(paths.family_json);
  EXPECT_EQ(doc.at("family"), family.text());
  EXPECT_EQ(doc.at("root_key"),
            qor_record::ids::DeviceId{secret->family_root_key().public_key()}.text());
  EXPECT_EQ(doc.at("family_name"), "The Smiths");
  EXPECT_EQ(doc.at("role"), "photo_home");
  EXPECT_EQ(doc.at("key_ref"), (json{{"store", "file"}}));
  EXPECT_EQ(doc.at("device"), me.text());
  EXPECT_EQ(settings_mark(), "pending");

  // The root's chain: the genesis, then this computer as Photo home on
  // Linux; this computer's own chain begins with the person.
  auto node_family = state->node_family();
  ASSERT_TRUE(node_family);
  const auto root_id = qor_record::ids::DeviceId{secret->family_root_key().public_key()};
  // The chains are examined inside the callback that read is given. An ASSERT in here leaves the
  // lambda alone; the test itself goes on after it.
  node_family->record.read([&](const qor_record::record::FamilyRecord& r) {
    const auto& chains = r.chains();
    ASSERT_TRUE(chains.contains(root_id));
    const auto& root_chain = chains.at(root_id);
    ASSERT_EQ(root_chain.size(), 2U);
    EXPECT_EQ(root_chain[0].type(), qor_record::body::code::kFamilyCreated);
    EXPECT_EQ(doc.at("genesis"), root_chain[0].hash().text());
    EXPECT_EQ(root_chain[1].type(), qor_record::body::code::kDeviceAdded);
    EXPECT_EQ(root_chain[1].body().get_uint(2), 1U);
    EXPECT_EQ(root_chain[1].body().get_uint(6), 5U);
    const auto& own = chains.at(me);
    // At least one, not exactly one: the test fixes what the chain begins with and leaves room for
    // later entries.
    ASSERT_GE(own.size(), 1U);
    EXPECT_EQ(own[0].type(), qor_record::body::code::kPersonAdded);
    EXPECT_TRUE(r.state().is_member(me));
  });

  // The words, twice the same, and the list's own check of them.
  auto first = state->setup_recovery_words();
  auto second = state->setup_recovery_words();
  ASSERT_TRUE(first) << first.error().body();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(first->at("words").size(), 12U);
  std::string phrase;
  for (const auto& w : first->at("words"))
    phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  EXPECT_EQ(secret->to_words().phrase(), std::string_view(phrase));
  // The single quotes hand the twelve words to the script as one argument. An independent program
  // thus checks the phrase against the word list.
  const std::string check = std::string("python3 ") + qor_testing::path("QOR_CHECK_WORDS") +
                            " --list " + qor_testing::path("QOR_WORD_LIST") + " '" + phrase + "'";
  EXPECT_EQ(std::system(check.c_str()), 0) << check;

  // Later, then saved: the mark first, the item gone; then 410.
  EXPECT_EQ(state->setup_recovery_words_later(), (json{{"recovery_key", "later"}}));
  EXPECT_EQ(state->step(), Step::ready);
  ASSERT_TRUE(pending_file());
  auto ok = saved();
  ASSERT_TRUE(ok) << ok.error().body();
  EXPECT_EQ(ok->at("recovery_key"), "saved");
  EXPECT_EQ(ok->at("saved_at_ms"), 1'790'000'000'123);
  EXPECT_EQ(settings_mark(), "saved");
  EXPECT_FALSE(pending_file());
  // The item is gone here just as in WordsRemovedByAnotherToolAreLost, yet the answer is 410 and
  // not a 503. What differs is the mark in the settings, which says saved here and pending there.
  auto again = saved();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), 410);
  EXPECT_EQ(again.error().message(), "already saved");
  auto shown = state->setup_recovery_words();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().status(), 410);
}

TEST_F(MakeFamilyTest, AClockBefore2026WritesNothing) {
  // One millisecond before 2026 begins in UTC, which is 1'767'225'600'000.
  clock->set_wall_ms(1'767'225'599'999);
  make_state();
  auto answer = create();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status(), 500);
  EXPECT_EQ(answer.error().code(), "internal");
  EXPECT_FALSE(hidden_folder());
  // create forgets the item when making fails, so this holds wherever in the steps the clock was
  // refused.
  EXPECT_FALSE(pending_file());
  EXPECT_EQ(state->step(), Step::family);
}

TEST_F(MakeFamilyTest, AFailedRecordOpenLeavesNoHiddenFolderAndATryAgainSucceeds) {
  // Shared, because the seam keeps its own copy of the pointer inside the state while the test
  // switches the fault off later.
  auto fail = std::make_shared<std::atomic<bool>>(true);
  StateSeams seams;
  // Fails whatever record file step is asked about, for as long as the flag is set.
  seams.record_files = [fail](std::string_view, const fs::path&) -> std::error_code {
    if (*fail) return std::make_error_code(std::errc::io_error);
    return {};
  };
  make_state(std::move(seams));
  auto answer = create();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status(), 500);
  EXPECT_FALSE(hidden_folder());
  EXPECT_FALSE(pending_file());
  EXPECT_FALSE(state->library());
  // Undoing goes as far as the hidden folder; the photos folder itself has to stay.
  EXPECT_TRUE(fs::exists(photos));

  *fail = false;
  // Tries again on the same state with a newly generated secret, so anything left over from the
  // first attempt would get in the way here.
  auto retry = create();
  ASSERT_TRUE(retry) << retry.error().body();
  EXPECT_TRUE(hidden_folder());
  EXPECT_EQ(settings_mark(), "pending");
}

TEST_F(MakeFamilyTest, ANodeThatCannotStartLeavesTheFamilyStanding) {
  // The only port the node may take is held already.
  std::optional<HeldUdpPort> held(std::in_place);
  make_state({}, nullptr, held->port());
  auto answer = create();
  held.reset();
  ASSERT_TRUE(answer) << answer.error().body();
  // The failed start shows up in the log, once, and not in the answer: the family is already made
  // and its words are still to be saved.
  EXPECT_EQ(logged(qor_state::online::kStartFailed), 1U);
  EXPECT_EQ(state->step(), Step::recovery_key);
  EXPECT_TRUE(state->library());
  EXPECT_EQ(settings_mark(), "pending");
}

TEST_F(MakeFamilyTest, WordsRemovedByAnotherToolAreLost) {
  make_state();
  ASSERT_TRUE(create());
  // Removed behind the state's back, so the state finds out when saved looks for the item.
  fs::remove(keys / ks::key_file_name(ks::KeyItem::RecoveryPending));
  auto r = saved();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 503);
  EXPECT_EQ(r.error().code(), "key_store_lost");
  EXPECT_EQ(*r.error().details(), (json{{"store", "file"}, {"reason", "recovery_words"}}));
  EXPECT_EQ(words_state(), "lost");
  // Lost words must not be marked as saved, so the mark on the disk stays as it was.
  EXPECT_EQ(settings_mark(), "pending");
  // Putting the words off does not cover up the loss: the answer is lost, not later.
  EXPECT_EQ(state->setup_recovery_words_later(), (json{{"recovery_key", "lost"}}));
  auto shown = state->setup_recovery_words();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().code(), "key_store_lost");
}

// The mark has to be written before the item is deleted. In the other order, a full disk would
// leave the words gone with nothing to say that they were saved.
TEST_F(MakeFamilyTest, AMarkThatCannotBeWrittenChangesNothing) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  StateSeams seams;
  seams.library_files = [fail](std::string_view, const fs::path& file) -> std::error_code {
    // Matching the start of the name also catches a temporary file that is named after the
    // settings file. Other library files are written as usual.
    if (*fail && file.filename().string().starts_with("settings")) {
      return std::make_error_code(std::errc::no_space_on_device);
    }
    return {};
  };
  make_state(std::move(seams));
  // The fault is still off here, as create has to write the pending mark into the settings.
  ASSERT_TRUE(create());
  *fail = true;
  auto r = saved();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_EQ(r.error().code(), "internal");
  EXPECT_EQ(logged("the mark that the recovery words were saved could not be written; nothing was "
                   "deleted"),
            1U);
  EXPECT_EQ(words_state(), "not_saved");
  EXPECT_EQ(settings_mark(), "pending");
  // The item survived the failure, and that is what lets the second call of saved succeed below.
  EXPECT_TRUE(pending_file());

  *fail = false;
  auto ok = saved();
  ASSERT_TRUE(ok) << ok.error().body();
  EXPECT_FALSE(pending_file());
}

// The state talks to twisted while the tests look into fake, so they see what is really stored
// even when the wrapper falsifies or refuses. fake has to be declared first, because twisted is
// built from it.
class SystemStoreTest : public MakeFamilyTest {
 protected:
  std::shared_ptr<keystore_test::FakeSystemStore> fake =
      std::make_shared<keystore_test::FakeSystemStore>();
  std::shared_ptr<TwistedStore> twisted = std::make_shared<TwistedStore>(fake);
};

// By the time the deletion is refused the mark is already written, and the mark decides: the call
// succeeds, the words count as saved and the item stays behind in the store.
TEST_F(SystemStoreTest, OnlyAFailedDeletionStillSaves) {
  make_state({}, twisted);
  ASSERT_TRUE(create());
  EXPECT_TRUE(fake->has(ks::KeyItem::RecoveryPending));
  twisted->refuse_delete = true;
  auto ok = saved();
  ASSERT_TRUE(ok) << ok.error().body();
  EXPECT_EQ(settings_mark(), "saved");
  EXPECT_TRUE(fake->has(ks::KeyItem::RecoveryPending));
  EXPECT_EQ(words_state(), "saved");
}

TEST_F(SystemStoreTest, ALockedKeyringRefusesAndKeepsTheState) {
  make_state({}, twisted);
  ASSERT_TRUE(create());
  // Locked after create, so the item is in the keyring but cannot be reached.
  fake->lock();
  auto r = saved();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 503);
  EXPECT_EQ(r.error().code(), "key_store_locked");
  EXPECT_EQ(r.error().details()->at("store"), "secret_service");
  // A locked keyring says nothing about whether the item is still there, so the words stay
  // not_saved and do not become lost.
  EXPECT_EQ(words_state(), "not_saved");
  EXPECT_EQ(settings_mark(), "pending");
}

// Two ways of being unusable: an item that decodes but belongs to another family, and bytes that
// do not decode. In both cases showing and saving have to refuse, since the item may be somebody's
// last copy.
TEST_F(SystemStoreTest, AnUnusablePendingItemIsNeitherShownNorTouched) {
  make_state({}, twisted);
  ASSERT_TRUE(create());
  auto other = RecoverySecret::generate();
  ASSERT_TRUE(other);
  auto kept = state->kept_key_store();
  ASSERT_TRUE(kept);
  const std::vector<std::uint8_t> undecodable{1, 2, 3};
  const struct {
    const char* name;
    // Run inside the loop, right before its own case, so the second item replaces the first
    // instead of both being stored up front.
    std::function<bool()> put;
  } cases[] = {
      {"another family's item",
       [&] { return ks::store_recovery_pending(*kept, *other).has_value(); }},
      {"bytes that do not decode",
       [&] { return kept->store(ks::KeyItem::RecoveryPending, undecodable).has_value(); }},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the count of one below belongs to this case.
    log().clear();
    ASSERT_TRUE(c.put()) << c.name;
    auto before = kept->load(ks::KeyItem::RecoveryPending);
    ASSERT_TRUE(before && *before) << c.name;
    // Copied out before the two calls, so the comparison at the end is with what was there
    // beforehand.
    const std::vector<std::uint8_t> held((*before)->span().begin(), (*before)->span().end());

    auto shown = state->setup_recovery_words();
    ASSERT_FALSE(shown) << c.name;
    EXPECT_EQ(shown.error().status(), 503) << c.name;
    EXPECT_EQ(shown.error().code(), "key_store_refused") << c.name;
    EXPECT_EQ(logged("the pending recovery key is in the key store and cannot be used: the words "
                     "cannot be shown, the item is left as it is"),
              1U)
        << c.name;
    // Saving would delete the item, so it has to check that the item is this family's before it
    // marks anything.
    auto r = saved();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "key_store_refused") << c.name;

    auto after = kept->load(ks::KeyItem::RecoveryPending);
    ASSERT_TRUE(after && *after) << c.name;
    EXPECT_TRUE(std::ranges::equal((*after)->span(), held)) << c.name;
    EXPECT_EQ(settings_mark(), "pending") << c.name;
    EXPECT_EQ(words_state(), "not_saved") << c.name;
  }
}

TEST_F(SystemStoreTest, KeepingSetsAnOlderItemAsideAndChecksWhatWasStored) {
  make_state({}, twisted);
  // Taken once, so the three secrets meet in the same store.
  auto store = state->choose_key_store().store;
  auto one = RecoverySecret::generate();
  auto two = RecoverySecret::generate();
  ASSERT_TRUE(one && two);
  auto first = await(qor_state::online::keep_recovery_pending_reporting(state, store, *one));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->set_aside);
  // The second secret finds the first one under the pending name. Overwriting would destroy it, so
  // it is moved to another name and the result reports that.
  auto second = await(qor_state::online::keep_recovery_pending_reporting(state, store, *two));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->set_aside);
  EXPECT_EQ(logged("first start: a pending recovery key was already in the key store; it is kept "
                   "under another name"),
            1U);
  std::size_t aside = 0;
  for (const auto& [name, bytes] : fake->items)
    aside += name.starts_with("recovery-pending-v1.lost-");
  // Exactly one: the first keep found nothing to move, the second moved the first secret.
  EXPECT_EQ(aside, 1U);

  // A store that gives back other bytes: the written item goes again.
  twisted->other_bytes = true;
  auto three = RecoverySecret::generate();
  ASSERT_TRUE(three);
  // The item is read back after writing, and the flipped bit makes it differ from the secret. The
  // keep fails although the fake holds the right bytes.
  auto refused = await(qor_state::online::keep_recovery_pending_reporting(state, store, *three));
  ASSERT_FALSE(refused);
  // Not a state of the keyring: the store's refusal of an unknown kind.
  EXPECT_EQ(refused.error().code(), "key_store_refused");
  EXPECT_EQ(refused.error().details()->at("reason"), "other");
  // Neither the third item nor the second is left under the pending name, so no later step can
  // take one of them for a good item.
  EXPECT_FALSE(fake->has(ks::KeyItem::RecoveryPending));
  const auto warned = log().with_message(
      "first start: the recovery key could not be kept in the key store; nothing was made");
  ASSERT_EQ(warned.size(), 1U);
  // The log and the caller are given the same code.
  EXPECT_EQ(warned[0].fields.at("code"), refused.error().code());
}

}  // namespace
}  // namespace qor_state::testing
