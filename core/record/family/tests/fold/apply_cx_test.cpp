/*
 * Checks what a rule sees and does through ApplyCx: writes that land in the shared state under the
 * entry's order key, the author's role and root standing, and the gate that admits or refuses an
 * author. The fixture prepares the state directly, and an ApplyCx built earlier sees such changes
 * at once, so the tests alter the state between calls. The last test covers the layout of a
 * member's value and the exchange of its certificate entry.
 */
#include "qor/record/family/fold/apply_cx.hpp"

#include <gtest/gtest.h>

#include "fold_support.hpp"

namespace qor_record::fold {
namespace {

using namespace testing;
using qor_cbor::Array;

// The state and context start empty for each test, so the author is neither root nor member until
// a test says so.
class ApplyCxTest : public ::testing::Test {
 protected:
  ApplyCx cx_of(const Entry& e) { return ApplyCx(e, state, context, anchor_); }

  // Makes a device a member with a role. The slots carry an empty order key, which keeps them
  // apart from writes made through an ApplyCx. The short array stands in for a full member value,
  // as only its presence matters to these tests.
  void add(const DeviceId& d, std::uint64_t role) {
    state.set(member_key(d), Value(Array{Value(1)}), OrderKey{});
    state.set(state::keys::device(d, "role"), Value(role), OrderKey{});
  }

  state::State state;
  FoldContext context;
  FamilyAnchor anchor_ = anchor();
  // The author has to be declared before the entry, because members are initialised in order of
  // declaration and the entry is built from it.
  const DeviceId author = device(5);
  const Entry entry = make_entry(author, 1, kWall, 3, 60);
};

TEST_F(ApplyCxTest, WritesCarryTheEntrysKey) {
  ApplyCx cx = cx_of(entry);
  EXPECT_EQ(cx.order_key(), OrderKey::by_author(entry.hlc(), author));
  cx.set("t", "text");
  cx.set("s", std::string("string"));
  cx.set("n", std::uint64_t{7});
  cx.set("b", true);
  std::array<std::uint8_t, 16> id{};
  id.fill(3);
  cx.set("id", id);
  cx.set("v", Value(Array{}));
  // The slot n already holds 7, so set_once leaves it alone and the 8 is dropped; o is empty and
  // takes the 9.
  cx.set_once("n", std::uint64_t{8});
  cx.set_once("o", std::uint64_t{9});
  EXPECT_EQ(state.slot("t")->value, Value("text"));
  EXPECT_EQ(state.slot("s")->value, Value("string"));
  EXPECT_EQ(state.slot("n")->value, Value(7));
  EXPECT_EQ(state.slot("b")->value, Value(true));
  EXPECT_EQ(state.slot("id")->value, Value(id));
  EXPECT_EQ(state.slot("o")->value, Value(9));
  for (const auto& [k, slot] : state.entries()) EXPECT_EQ(slot.at, cx.order_key()) << k;
  cx.unset("t");
  EXPECT_FALSE(state.contains("t"));
}

TEST_F(ApplyCxTest, AuthorRoleNeedsCurrentMembership) {
  ApplyCx cx = cx_of(entry);
  EXPECT_EQ(cx.author_role(), std::nullopt);
  add(author, 1);
  EXPECT_EQ(cx.author_role(), Role::photo_home);
  // 9 is no known role, so the author has none, although the device is still a member.
  state.set(state::keys::device(author, "role"), Value(9), OrderKey{});
  EXPECT_EQ(cx.author_role(), std::nullopt);
  add(author, 1);
  state.set(state::keys::device(author, "removed"), Value(Array{Value(2), Value(0), Value(1)}),
            OrderKey{});
  // A removal leaves the role slot in place. state.role therefore still answers, and only
  // author_role takes the removal into account, so a rule must not use the former to decide what
  // an author may do.
  EXPECT_EQ(state.role(author), state::Role::photo_home);
  EXPECT_EQ(cx.author_role(), std::nullopt);
}

TEST_F(ApplyCxTest, RequireAuthor) {
  ApplyCx cx = cx_of(entry);
  const Outcome no = std::unexpected(Refusal::not_allowed());
  const Outcome yes{};

  // The author is neither root nor member at this point, so being asked for any role fails.
  EXPECT_EQ(cx.require_author({Role::phone}, true), no);
  // Root, allowed or not.
  state.set("family/root", Value(author.bytes), OrderKey{});
  EXPECT_TRUE(cx.author_is_root());
  // The root passes with an empty list of roles and without being a member. With the flag set to
  // false this standing counts for nothing and only the roles decide.
  EXPECT_EQ(cx.require_author({}, true), yes);
  EXPECT_EQ(cx.require_author({Role::phone}, false), no);
  // A root value that is no key of 32 bytes falls through to the member test.
  state.set("family/root", Value(std::array<std::uint8_t, 16>{}), OrderKey{});
  EXPECT_FALSE(cx.author_is_root());
  // Role 4 is the phone: the list with mirror and phone lets it in, the one with mirror alone does
  // not.
  add(author, 4);
  EXPECT_EQ(cx.require_author({Role::mirror, Role::phone}, true), yes);
  EXPECT_EQ(cx.require_author({Role::mirror}, true), no);
  EXPECT_EQ(no.error().code(), "author_not_allowed");
  EXPECT_EQ(Refusal::invalid("bad").code(), "invalid");
  EXPECT_EQ(Refusal::invalid("bad").message(), "bad");
}

TEST(MemberValue, ShapeAndCertificateEntry) {
  std::array<std::uint8_t, 32> box{}, cert{}, other{};
  box.fill(1);
  cert.fill(2);
  other.fill(3);
  std::array<std::uint8_t, 16> person{};
  person.fill(4);
  const std::vector<std::string> perms = {"photos", "albums"};

  const Value with = member_value(box, 2, person, perms, cert);
  EXPECT_EQ(with, Value(Array{Value(box), Value(2), Value(person),
                              Value(Array{Value("photos"), Value("albums")}), Value(cert)}));
  // A missing person drops out of the array, so this value has four items and not five, while
  // empty permissions stay as an empty array. Positions behind the person therefore shift.
  const Value without = member_value(box, 2, std::nullopt, {}, cert);
  EXPECT_EQ(without, Value(Array{Value(box), Value(2), Value(Array{}), Value(cert)}));

  auto moved = with_cert_entry(with, other);
  ASSERT_TRUE(moved);
  // The certificate entry is the last item, wherever that falls; an empty array or a value that is
  // no array has none, which gives nullopt.
  EXPECT_EQ(moved->as_array()->back(), Value(other));
  EXPECT_EQ(moved->as_array()->size(), 5u);
  EXPECT_EQ(with_cert_entry(Value(Array{}), other), std::nullopt);
  EXPECT_EQ(with_cert_entry(Value("x"), other), std::nullopt);
  EXPECT_EQ(member_key(device(1)), "device/" + device(1).text() + "/member");
}

}  // namespace
}  // namespace qor_record::fold
