// A new phone that continues an old one stores into the old phone's
// folder; chains written on other devices may loop or point nowhere.

#include <gtest/gtest.h>

#include "support.hpp"

namespace qor_library::owners {
namespace {

using namespace testing;

const PersonId P = person(1);

// `member` is the wall time of the phone's membership. The person is P in each case, even where a
// test puts the phone's folder under someone else.
PhoneInput phone(const DeviceId& id, std::optional<DeviceId> continues, std::uint64_t member) {
  return PhoneInput{id, P, continues, at(member)};
}

TEST(Phones, NewPhoneStoresIntoTheOldOnesFolder) {
  const DeviceId A = device(0xA), B = device(0xB);
  FolderInputs in;
  in.devices = {{P, A, "Old phone", at(1)}};
  in.phones = {phone(A, std::nullopt, 1), phone(B, A, 2)};
  const auto f = EffectiveFolders::compute(in);
  // The root is the end of the chain of links, and its folder is the one used. B has no folder of
  // its own, so it gets the name of A's.
  EXPECT_EQ(f.phone_root(B), A);
  EXPECT_EQ(f.phone_folder(P, B), "Old phone");
  EXPECT_EQ(f.phone_folder(P, A), "Old phone");
  EXPECT_EQ(f.phones_sharing(B), (std::vector{B, A}));
  // The list starts at the given phone and follows its links to older phones. It does not look for
  // newer ones, so A's list leaves out B.
  EXPECT_EQ(f.phones_sharing(A), (std::vector{A}));
  EXPECT_EQ(f.phone_folder(person(2), B), std::nullopt);  // under another person: none
}

TEST(Phones, ChainsThatLoopOrPointNowhereEnd) {
  const DeviceId A = device(0xA), B = device(0xB), C = device(0xC), X = device(0x99);
  {
    SCOPED_TRACE("two phones continue each other");
    FolderInputs in;
    in.devices = {{P, A, "A's", at(1)}, {P, B, "B's", at(2)}};
    in.phones = {phone(A, B, 1), phone(B, A, 2)};
    const auto f = EffectiveFolders::compute(in);
    // The walk stops before a phone it has already seen, and the last one reached is the root.
    // From A it goes to B, whose link leads back to A, so B is the root; from B it ends at A. Each
    // phone thus uses the other's folder.
    EXPECT_EQ(f.phone_root(A), B);
    EXPECT_EQ(f.phone_root(B), A);
    EXPECT_EQ(f.phone_folder(P, A), "B's");
    EXPECT_EQ(f.phones_sharing(A), (std::vector{A, B}));
  }
  {
    SCOPED_TRACE("a phone continues itself");
    FolderInputs in;
    in.phones = {phone(A, A, 1)};
    const auto f = EffectiveFolders::compute(in);
    EXPECT_EQ(f.phone_root(A), A);
    EXPECT_EQ(f.phones_sharing(A), (std::vector{A}));
  }
  {
    SCOPED_TRACE("a loop that does not pass the start");
    FolderInputs in;
    in.phones = {phone(A, B, 1), phone(B, C, 2), phone(C, B, 3)};
    const auto f = EffectiveFolders::compute(in);
    const DeviceId root = f.phone_root(A);
    // B and C form the loop and A only leads into it. Either may be the root, but the walk has to
    // end and list each phone once.
    EXPECT_TRUE(root == B || root == C);
    EXPECT_EQ(f.phones_sharing(A), (std::vector{A, B, C}));
  }
  {
    SCOPED_TRACE("a link to a phone nobody knows");
    FolderInputs in;
    in.devices = {{P, X, "Lost", at(1)}};
    in.phones = {phone(C, X, 1)};
    const auto f = EffectiveFolders::compute(in);
    // X is no phone in the inputs, yet the link to it counts: it becomes the root, and its folder
    // is found.
    EXPECT_EQ(f.phone_root(C), X);
    EXPECT_EQ(f.phone_folder(P, C), "Lost");
    EXPECT_EQ(f.phones_sharing(C), (std::vector{C, X}));
    EXPECT_EQ(f.phone_root(device(0x55)), device(0x55));  // not a phone at all
  }
  {
    SCOPED_TRACE("a long ring");
    FolderInputs in;
    for (int i = 0; i < 2000; ++i) {
      DeviceId id, next;
      id.bytes[0] = static_cast<std::uint8_t>(i >> 8), id.bytes[1] = static_cast<std::uint8_t>(i);
      // The remainder is taken before the shift, so the last phone, 1999, links back to phone 0
      // and closes the ring.
      next.bytes[0] = static_cast<std::uint8_t>((i + 1) % 2000 >> 8),
      next.bytes[1] = static_cast<std::uint8_t>((i + 1) % 2000);
      in.phones.push_back(phone(id, next, 1));
    }
    const auto f = EffectiveFolders::compute(in);
    // A limit on steps below the number of phones would cut this list short.
    EXPECT_EQ(f.phones_sharing(in.phones[0].id).size(), 2000u);
    EXPECT_EQ(f.phone_root(in.phones[0].id), in.phones[1999].id);
  }
}

TEST(Phones, PhoneByFolderIsTheLatestMember) {
  const DeviceId A = device(0xA), B = device(0xB), C = device(0xC), Mac = device(0x3);
  FolderInputs in;
  in.devices = {{P, A, "Old phone", at(1)},
                {P, Mac, "Mac", at(2)},
                {P, source(5), "Camera", at(3)},
                {person(2), C, "Old phone", at(1)}};
  in.phones = {phone(A, std::nullopt, 10), phone(B, A, 20), phone(C, std::nullopt, 30)};
  const auto f = EffectiveFolders::compute(in);
  // A and B both have A as root, and B joined later, 20 against 10. C joined last of all, at 30,
  // but is its own root and does not count for this folder.
  EXPECT_EQ(f.phone_by_folder(P, "Old phone"), B);
  EXPECT_EQ(f.phone_by_folder(P, "OLD PHONE"), B);  // by name key
  // The folder's person decides, not the phone's: C is a phone of P, but its folder lies under
  // person 2.
  EXPECT_EQ(f.phone_by_folder(person(2), "Old phone"), C);
  EXPECT_EQ(f.phone_by_folder(P, "Mac"), Mac);  // no phone has it as root
  // This folder belongs to a source, so there is no device to give back.
  EXPECT_EQ(f.phone_by_folder(P, "Camera"), std::nullopt);
  EXPECT_EQ(f.phone_by_folder(P, "Nothing"), std::nullopt);
  EXPECT_EQ(f.phone_by_folder(person(3), "Old phone"), std::nullopt);

  // Equal member triples: the larger identifier.
  in.phones = {phone(A, std::nullopt, 10), phone(B, A, 10)};
  EXPECT_EQ(EffectiveFolders::compute(in).phone_by_folder(P, "Old phone"), B);
  // Now A continues B, so the folder must belong to B, the new root. B still wins: its larger
  // identifier decides, not its place in the chain.
  in.phones = {phone(B, std::nullopt, 10), phone(A, B, 10)};
  in.devices = {{P, B, "Old phone", at(1)}};
  EXPECT_EQ(EffectiveFolders::compute(in).phone_by_folder(P, "Old phone"), B);
}

}  // namespace
}  // namespace qor_library::owners
