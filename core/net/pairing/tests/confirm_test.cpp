// Confirming a waiting device: the entries written for phones and
// computers, the refusals that let the user choose again, and failures of
// the record and of the welcome part way through.

#include <chrono>
#include <limits>

#include "qor/net/testfamily/failing_storage.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/cert.hpp"
#include "support.hpp"

namespace qor_net::pairing {
namespace {

using namespace std::chrono_literals;
using testing::joining;
using testing::PairingFixture;
using testing::TestFamily;
using testing::welcome_of;
using Kind = PairingError::Kind;
namespace code = qor_record::body::code;

// Keeps the order of the entries, so comparing the result checks their number and sequence as well
// as their kinds.
std::vector<std::uint64_t> types(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> out;
  for (const Entry& e : entries) out.push_back(e.type());
  return out;
}

// One attempt goes through a refusal and then a success, which shows that a refused choice uses up
// neither the session nor the waiting conversation.
TEST_F(PairingFixture, ARefusedChoiceCanBeCorrectedWithinTheAttempt) {
  const std::uint64_t id = open_code();
  auto shown = show(new_phone());
  const std::size_t before = entry_count();

  // "Anna" exists: any letter case is the same person's name.
  auto refused = confirm(ctx, id, new_person("ANNA"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::person_exists);
  EXPECT_EQ(state(), SessionState::waiting_for_user);
  EXPECT_EQ(entry_count(), before);
  // Nothing may reach the conversation on a refusal, since a decision sent here would end the
  // device's wait.
  EXPECT_FALSE(shown.rx.try_recv());

  // The spaces round the name are trimmed, as the folder and the welcome below show with plain
  // "Ben".
  auto ok = confirm(ctx, id, new_person("  Ben "));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(types(ok->entries),
            (std::vector<std::uint64_t>{code::kPersonAdded, code::kDeviceAdded}));
  EXPECT_EQ(ok->device, new_phone().device);
  EXPECT_EQ(ok->device_folder, "Pixel 8 (Ben's phone)");
  EXPECT_EQ(ok->removed, std::nullopt);
  ASSERT_TRUE(ok->person);
  EXPECT_TRUE(is_member(ok->device));
  EXPECT_EQ(device_name(ok->device), "Ben's phone");

  // The same success seen from three sides: the record has the member, the status names the added
  // device, and the conversation has been handed its welcome.
  auto s = status(ctx);
  EXPECT_EQ(s->state, SessionState::done);
  EXPECT_EQ(s->added, ok->device);
  auto welcome = welcome_of(shown.rx);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->person, ok->person);
  EXPECT_EQ(welcome->person_name, "Ben");
}

// Runs nine refusals against one waiting session. Since the same session serves them all, each
// case also proves that the one before left it usable.
TEST_F(PairingFixture, PhoneChoicesThatAreRefused) {
  struct Case {
    const char* what;
    PairDecision decision;
    Kind kind;
  };
  PersonId unknown;
  unknown.bytes.fill(0x77);
  PairDecision empty_folder = new_person("Ben");
  empty_folder.device_folder = " \t ";
  // f.phone belongs to f.person, so a new person called Ben cannot continue it.
  PairDecision other_persons_phone = new_person("Ben");
  other_persons_phone.continues = TestFamily::id(f.phone);
  // Here the person does exist, but the mirror is not a phone and so cannot be continued.
  PairDecision continues_mirror = as_person(PersonChoice{PersonChoice::Existing{f.person}});
  continues_mirror.continues = TestFamily::id(f.mirror);
  // The joining device names itself as the phone it replaces, which must be caught before it could
  // be added and removed in one go.
  PairDecision continues_itself = as_person(PersonChoice{PersonChoice::Existing{f.person}});
  continues_itself.continues = new_phone().device;
  const Case cases[] = {
      {"no person", PairDecision{}, Kind::person_required},
      {"unknown person", as_person(PersonChoice{PersonChoice::Existing{unknown}}),
       Kind::unknown_person},
      {"empty name", new_person("   "), Kind::bad_name},
      {"101 characters", new_person(std::string(101, 'x')), Kind::bad_name},
      {"taken name", new_person("anna"), Kind::person_exists},
      {"empty folder", empty_folder, Kind::bad_name},
      {"another person's phone", other_persons_phone, Kind::not_a_phone_of_this_person},
      {"a mirror", continues_mirror, Kind::not_a_phone_of_this_person},
      {"itself", continues_itself, Kind::not_a_phone_of_this_person},
  };
  const std::uint64_t id = open_code();
  show(new_phone());
  const std::size_t before = entry_count();
  for (const Case& c : cases) {
    auto r = confirm(ctx, id, c.decision);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(state(), SessionState::waiting_for_user) << c.what;
  }
  // Checked after the whole run: none of the refused choices may leave a stray entry, such as a
  // person without a device.
  EXPECT_EQ(entry_count(), before);
}

// A removed person is in between: the name is still taken, so a new Carla is refused, yet the old
// one cannot be chosen until the removal is undone.
TEST_F(PairingFixture, ARemovedPersonKeepsItsNameAndABroughtBackOneCanBeChosen) {
  PersonId carla;
  carla.bytes.fill(0x3c);
  // The flag under key 1 makes one entry type work both ways: true removes the person and false
  // brings the person back.
  auto removal = [&](bool removed) {
    return qor_record::body::Item{code::kPersonRemoved,
                                  qor_cbor::Map{}.with(0, carla.bytes).with(1, removed)};
  };
  ASSERT_TRUE(record.append(
      *f.home_keys,
      {qor_record::body::PersonAdded{carla, "Carla", "Carla", {"member"}, false}.item(),
       removal(true)},
      *f.clock));
  const std::uint64_t id = open_code();
  show(new_phone());
  // Upper case against the stored "Carla" shows that the check ignores letter case for removed
  // people too.
  EXPECT_EQ(confirm(ctx, id, new_person("CARLA")).error().kind(), Kind::person_exists);
  const auto existing = as_person(PersonChoice{PersonChoice::Existing{carla}});
  EXPECT_EQ(confirm(ctx, id, existing).error().kind(), Kind::unknown_person);

  ASSERT_TRUE(record.append(*f.home_keys, {removal(false)}, *f.clock));
  // The session opened before the person came back is still good, so confirm must read the record
  // afresh on each call.
  auto ok = confirm(ctx, id, existing);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->person, carla);
}

// The name is 100 characters but 200 bytes in UTF-8, because é takes two bytes. A limit counted in
// bytes would refuse it.
TEST_F(PairingFixture, PersonNamesCountCharacters) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "é";
  const std::uint64_t id = open_code();
  show(new_phone());
  ASSERT_TRUE(confirm(ctx, id, new_person(hundred)));
}

// The first device for the family creates the shared person along with the device. The second
// finds that person in the record and adds the device alone.
TEST_F(PairingFixture, TheFamilyPersonIsMadeOnce) {
  const auto family_choice = as_person(PersonChoice{PersonChoice::Family{}});
  const std::uint64_t first = open_code();
  show(new_phone());
  auto a = confirm(ctx, first, family_choice);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(types(a->entries),
            (std::vector<std::uint64_t>{code::kPersonAdded, code::kDeviceAdded}));

  const std::uint64_t second = open_code();
  // Other keys are needed here: the first phone is a member by now, and pairing it again would not
  // add a device.
  show(joining(testfamily::device_keys(0x22), 1, "Tablet"));
  auto b = confirm(ctx, second, family_choice);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(types(b->entries), (std::vector<std::uint64_t>{code::kDeviceAdded}));
  EXPECT_EQ(b->person, a->person);
  record.read([&](const FamilyRecord& r) {
    const auto& st = r.state();
    EXPECT_EQ(*st.slot(qor_record::state::keys::person(*a->person, "name"))->value.as_text(),
              "Family");
    EXPECT_EQ(st.slot(qor_record::state::keys::person(*a->person, "shared"))->value.as_bool(),
              true);
  });
}

// A name made of blanks counts as missing, and a no-break space (U+00A0) is a blank too. The
// device then gets a name after its kind.
TEST_F(PairingFixture, DevicesWithoutANameGetTheirKindsName) {
  const std::uint64_t phone_session = open_code();
  show(joining(phone_keys, 1, " \u00a0 "));
  auto p = confirm(ctx, phone_session, new_person("Ben"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(device_name(p->device), "Phone");

  const std::uint64_t computer_session = open_code();
  show(joining(computer_keys, 2, ""));
  auto c = confirm(ctx, computer_session, as_role(Role::viewer));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(device_name(c->device), "Computer");
}

// A computer is given a role instead of a person. Leaving the role out and choosing one meant for
// another kind of device are separate errors, and after either the user can choose again.
TEST_F(PairingFixture, AComputerNeedsAComputerRole) {
  const std::uint64_t id = open_code();
  auto shown = show(new_computer());
  EXPECT_EQ(confirm(ctx, id, PairDecision{}).error().kind(), Kind::role_required);
  EXPECT_EQ(confirm(ctx, id, as_role(Role::phone)).error().kind(), Kind::bad_role);
  EXPECT_EQ(confirm(ctx, id, as_role(Role::browser)).error().kind(), Kind::bad_role);
  auto ok = confirm(ctx, id, as_role(Role::mirror));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(types(ok->entries), (std::vector<std::uint64_t>{code::kDeviceAdded}));
  // No person and no folder are set for a computer, and the welcome must leave the person out as
  // well.
  EXPECT_EQ(ok->person, std::nullopt);
  EXPECT_EQ(ok->device_folder, std::nullopt);
  EXPECT_EQ(record.read([&](const FamilyRecord& r) { return r.state().role(ok->device); }),
            Role::mirror);
  auto welcome = welcome_of(shown.rx);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->person, std::nullopt);
}

// In a move the session decides the role: the user's choice of viewer is overridden and the
// computer becomes photo_home.
TEST_F(PairingFixture, AMoveTakesOnlyAComputerAndMakesItAPhotoHome) {
  const std::uint64_t id = open_code(true);
  show(new_phone());
  EXPECT_EQ(confirm(ctx, id, new_person("Ben")).error().kind(), Kind::move_needs_computer);

  // Opening again replaces the session in which the phone was still waiting, so the computer
  // starts from a clean one.
  const std::uint64_t move = open_code(true);
  show(new_computer());
  auto ok = confirm(ctx, move, as_role(Role::viewer));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(record.read([&](const FamilyRecord& r) { return r.state().role(ok->device); }),
            Role::photo_home);
  EXPECT_TRUE(status(ctx)->is_move);
}

// A known device needs no choice from the user, so an empty decision is enough. Its person and
// certificate come from the record, and only a changed name is written.
TEST_F(PairingFixture, AMemberPairingAgainGetsAtMostARename) {
  const DeviceId phone = TestFamily::id(f.phone);
  const auto stored = device_name(phone);
  ASSERT_TRUE(stored);
  const auto existing =
      record.read([&](const FamilyRecord& r) { return family::member_cert(r, phone); });
  ASSERT_TRUE(existing);

  const std::uint64_t same = open_code();
  auto shown = show(testing::joining(f.phone_keys, 1, *stored));
  auto unchanged = confirm(ctx, same, PairDecision{});
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_TRUE(unchanged->entries.empty());
  EXPECT_EQ(unchanged->person, f.person);
  auto welcome = welcome_of(shown.rx);
  ASSERT_TRUE(welcome);
  // Byte for byte the certificate read before pairing: a member that pairs again keeps it and is
  // not issued another.
  EXPECT_EQ(welcome->member_cert, *existing);

  const std::uint64_t renamed = open_code();
  show(testing::joining(f.phone_keys, 1, "Anna's new name"));
  auto r = confirm(ctx, renamed, PairDecision{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(types(r->entries), (std::vector<std::uint64_t>{code::kDeviceRenamed}));
  EXPECT_EQ(device_name(phone), "Anna's new name");
}

// The new phone is added before the old one is removed, both in the same confirm.
TEST_F(PairingFixture, AContinuedPhoneIsRemovedAtItsLastEntry) {
  const DeviceId old = TestFamily::id(f.phone);
  const std::uint64_t id = open_code();
  show(new_phone());
  PairDecision d = as_person(PersonChoice{PersonChoice::Existing{f.person}});
  d.continues = old;
  auto ok = confirm(ctx, id, d);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(types(ok->entries),
            (std::vector<std::uint64_t>{code::kDeviceAdded, code::kDeviceRemoved}));
  EXPECT_EQ(ok->removed, old);
  EXPECT_FALSE(is_member(old));
  EXPECT_TRUE(is_member(ok->device));
  const qor_cbor::Map& removal = ok->entries[1].body();
  EXPECT_EQ(removal.get_u(0)->as_fixed<32>(), old.bytes);
  EXPECT_EQ(removal.get_u(1)->as_uint(), 1u);
  // The removal carries the highest seq the record has of the old phone, so the entries it wrote
  // up to then stay within the cut.
  EXPECT_EQ(removal.get_u(2)->as_uint(),
            record.read([&](const FamilyRecord& r) { return family::highest_seq(r, old); }));
}

// The hook calls confirm from inside the outer confirm, after its entries are in the record and
// before the session is done. That makes the overlap certain without threads.
TEST_F(PairingFixture, ASecondConfirmWhileTheFirstWritesIsRefused) {
  const std::uint64_t id = open_code();
  show(new_phone());
  std::optional<std::expected<PairConfirmed, PairingError>> inner;
  std::optional<std::expected<void, PairingError>> inner_reject;
  ctx.after_append = [&]() -> std::expected<void, std::string> {
    inner = confirm(ctx, id, new_person("Carl"));
    return {};
  };
  auto outer = confirm(ctx, id, new_person("Ben"));
  ASSERT_TRUE(outer) << outer.error().message();
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  // The refusal reports waiting_for_user because the state does not change until the first confirm
  // finishes.
  EXPECT_EQ(inner->error(), PairingError::wrong_state(SessionState::waiting_for_user));
  EXPECT_EQ(state(), SessionState::done);
}

// The entries are already written when the cancel arrives, so the device is a member and done is
// the true outcome. Cancel itself reports success and marks the session cancelled, which the
// finishing confirm then overwrites.
TEST_F(PairingFixture, ACancelWhileTheConfirmWritesStillEndsDone) {
  const std::uint64_t id = open_code();
  auto shown = show(new_phone());
  ctx.after_append = [&]() -> std::expected<void, std::string> {
    EXPECT_TRUE(cancel(ctx, id));
    return {};
  };
  ASSERT_TRUE(confirm(ctx, id, new_person("Ben")));
  EXPECT_EQ(state(), SessionState::done);
  // The conversation still gets the welcome, so the cancel did not get an abort in ahead of it.
  EXPECT_TRUE(welcome_of(shown.rx));
}

// The hook replaces the session while the confirm is under way. The confirm still succeeds for its
// own device, but must not mark the new session as done or put its device there.
TEST_F(PairingFixture, ANewOpenWhileTheConfirmWritesIsLeftAlone) {
  const std::uint64_t id = open_code();
  auto shown = show(new_phone());
  std::uint64_t next = 0;
  ctx.after_append = [&]() -> std::expected<void, std::string> {
    next = open_code();
    return {};
  };
  ASSERT_TRUE(confirm(ctx, id, new_person("Ben")));
  auto s = status(ctx);
  EXPECT_EQ(s->id, next);
  EXPECT_EQ(s->state, SessionState::open);
  EXPECT_EQ(s->added, std::nullopt);
}

// The record gets storage that can be told to fail, so the error comes from the append itself and
// not from a check of the choice.
TEST_F(PairingFixture, AFailingAppendKeepsTheSessionWaiting) {
  auto failing = std::make_unique<testfamily::FailingStorage>(
      std::make_unique<qor_record::store::MemoryStorage>());
  // The switch has to be taken out first, as the storage object is moved into the record on the
  // next line.
  auto flag = failing->failing;
  shared::SharedRecord on_failing{f.record_for(TestFamily::id(f.home), std::move(failing))};
  PairingCtx c{pairings, on_failing, *f.clock, *f.home_keys, ctx.family, ctx.announce, {}};
  auto offer = open(c, {}, false);
  ASSERT_TRUE(offer);
  auto shown = show(new_phone());

  // Turned on only after the session is open and the device shown, so that confirm is the first
  // step to meet the failure.
  flag->store(true);
  auto r = confirm(c, offer->id, new_person("Ben"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::internal);
  EXPECT_EQ(status(c)->state, SessionState::waiting_for_user);
  EXPECT_FALSE(shown.rx.try_recv());
  {
    auto lock = pairings.lock();
    // The decider must be back in the session after the failure. Without it the second confirm
    // would have no way to hand the welcome to the conversation.
    EXPECT_TRUE(pairings.session->decider);
  }

  flag->store(false);
  auto ok = confirm(c, offer->id, new_person("Ben"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(welcome_of(shown.rx));
}

// Covers the gap between writing and answering. The append cannot be taken back, so the next
// confirm has to finish the job from what the record already holds.
TEST_F(PairingFixture, AWelcomeFailureAfterTheAppendIsMendedByTheNextConfirm) {
  const std::uint64_t id = open_code();
  auto shown = show(new_phone());
  ctx.after_append = []() -> std::expected<void, std::string> {
    return std::unexpected("no genesis entry");
  };
  auto r = confirm(ctx, id, new_person("Ben"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pairing: no genesis entry");
  EXPECT_EQ(state(), SessionState::waiting_for_user);
  // The entries stay: the device is a member already.
  EXPECT_TRUE(is_member(new_phone().device));
  const std::size_t written = entry_count();

  ctx.after_append = nullptr;
  auto again = confirm(ctx, id, new_person("Ben"));
  ASSERT_TRUE(again) << again.error().message();
  // The device is a member by now, so the repeat adds neither a second person nor a second device,
  // and "Ben" is not refused as a name already taken.
  EXPECT_TRUE(again->entries.empty());
  EXPECT_EQ(entry_count(), written);
  auto welcome = welcome_of(shown.rx);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->person_name, "Ben");
}

// The skew is noted for the mirror, yet it blocks the pairing of another device. A joining device
// that reports clock_ok lifts the block.
TEST_F(PairingFixture, ANotedSkewStopsAPairingUnlessTheDevicesClockIsRight) {
  record.note_clock(TestFamily::id(f.mirror), true, f.clock->wall_ms());
  const std::uint64_t id = open_code();
  show(new_phone());
  EXPECT_EQ(confirm(ctx, id, new_person("Ben")).error().kind(), Kind::clock_skewed);

  JoiningDevice right = new_phone();
  right.clock_ok = true;
  // Showing the device again within the same session replaces what is known about it, so no new
  // code is needed.
  show(right);
  auto ok = confirm(ctx, id, new_person("Ben"));
  ASSERT_TRUE(ok) << ok.error().message();
}

// An issued clock must come after the record's latest one. A later wall clock is used with counter
// 0; otherwise the latest time stays and its counter goes up by one.
TEST(IssuedClock, FollowsTheRecordAndTheWallClock) {
  using qor_record::hlc::Hlc;
  constexpr std::uint64_t t = 1'800'000'000'000;
  struct Case {
    Hlc latest;
    std::uint64_t now;
    Hlc issued;
  };
  const Case cases[] = {
      {{t, 5}, t + 1, {t + 1, 0}},
      {{t, 5}, t, {t, 6}},
      {{t, 5}, t - 1000, {t, 6}},
      {{0, 0}, qor_record::hlc::kClockFloorMs, {qor_record::hlc::kClockFloorMs, 0}},
  };
  for (const Case& c : cases) {
    auto r = issued_clock(c.latest, c.now);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.issued);
  }
  // With the wall clock level at t the counter would have to go up, but it is at its maximum. An
  // error is returned instead of a wrap to 0, which would sort before the latest clock.
  auto used_up = issued_clock({t, std::numeric_limits<std::uint32_t>::max()}, t);
  ASSERT_FALSE(used_up);
  EXPECT_EQ(used_up.error().kind(), qor_record::hlc::HlcError::Kind::counter_used_up);
  // The wall clock is ahead of the record here, so the refusal comes from the floor alone.
  auto early = issued_clock({1'700'000'000'000, 0}, 1'700'000'000'500);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), qor_record::hlc::HlcError::Kind::wall_clock_too_early);
}

// The wall clock is set one minute behind the record. The certificate must still sort after what
// the record holds, so it takes the record's time with the counter one higher and not the wall
// time.
TEST_F(PairingFixture, ACertificateIsIssuedAfterARecordAheadOfTheWallClock) {
  const auto latest = record.read([](const FamilyRecord& r) { return r.latest_hlc(); });
  f.clock->set_wall_ms(latest.wall_ms - 60'000);
  const std::uint64_t id = open_code();
  show(new_computer());
  auto ok = confirm(ctx, id, as_role(Role::viewer));
  ASSERT_TRUE(ok) << ok.error().message();
  auto cert =
      record.read([&](const FamilyRecord& r) { return family::member_cert(r, ok->device); });
  ASSERT_TRUE(cert);
  auto verified = qor_record::cert::MemberCert::verify(*cert);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->cert.issued, (qor_record::hlc::Hlc{latest.wall_ms, latest.counter + 1}));
  // The role is stored in the certificate as a number, and 3 is the one for viewer. A computer's
  // certificate names no person.
  EXPECT_EQ(verified->cert.role, 3u);
  EXPECT_EQ(verified->cert.person, std::nullopt);
}

}  // namespace
}  // namespace qor_net::pairing
