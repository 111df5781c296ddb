/*
 * Checks how MirrorError presents a failure and how the drive list is rebuilt from the family
 * state. The first two tests walk tables of errors and compare code, message and the pull-out
 * judgement, for errors made directly and for ones wrapping an IndexError. The last test fills a
 * State with well-formed and malformed keys, then calls drives() once and compares what survived.
 * The state needs no drive or file, so the tests run anywhere.
 */
#include "qor/roles/usb/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace qor_roles::usb;
using qor_cbor::Value;
using qor_record::ids::DriveId;

// The generic category gives the number its POSIX errno meaning, so sys(ENOSPC) compares equal to
// std::errc::no_space_on_device.
std::error_code sys(int e) { return {e, std::generic_category()}; }

TEST(MirrorError, CodesAndMessages) {
  struct Case {
    MirrorError error;
    std::string_view code;
    std::string message;
  };
  // The record_error row takes the end of its text from AppendError itself, so only the prefix is
  // pinned here and a rewording over there does not break this table.
  const Case cases[] = {
      {MirrorError::disk_full(5000, 1200), "disk_full",
       "the photos need 5000 bytes and the drive has room for 1200"},
      {MirrorError::unsupported_disk("network"), "unsupported_disk",
       "a network disk cannot be a USB drive Mirror"},
      {MirrorError::not_plugged_in(), "not_plugged_in", "the drive is not plugged in"},
      {MirrorError::drive_gone(), "drive_gone", "the drive was pulled out"},
      {MirrorError::not_a_mirror(), "not_a_mirror", "this folder is not a Mirror of this family"},
      {MirrorError::already_mirror(), "already_mirror", "this drive is already a Mirror"},
      {MirrorError::other_family(), "other_family", "this folder is a Mirror of another family"},
      {MirrorError::read_only(), "read_only", "the drive cannot be written to"},
      {MirrorError::already_copying(), "already_copying", "another copy to this drive is running"},
      {MirrorError::record(qor_record::record::AppendError::not_member()), "record_error",
       "the family record could not be written: " +
           qor_record::record::AppendError::not_member().message()},
      {MirrorError::not_found("the copied file"), "not_found", "not found: the copied file"},
      {MirrorError::invalid("drive ID"), "invalid", "invalid: drive ID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    // The fmt formatter must print the same text as message(), without the code.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
  }
  // A wrapped IndexError with ENOSPC shares the code disk_full with the first row, but keeps the
  // wrapped error's own message, since no byte counts are known here.
  const MirrorError wrapped(IndexError::io("write", "/x", sys(ENOSPC)));
  EXPECT_EQ(wrapped.code(), "disk_full");
  EXPECT_EQ(wrapped.message(), wrapped.index()->message());
}

TEST(MirrorError, LooksLikePullOut) {
  struct Case {
    MirrorError error;
    bool pull_out;
  };
  // A vanished mount can show up as a missing path, a denied one or an I/O error, so ENOENT,
  // EACCES and EIO all count as a pull-out. A full disk, bad JSON or a read-only drive are
  // conditions of a drive that is still there.
  const Case cases[] = {
      {MirrorError(IndexError::io("read", "/x", sys(ENOENT))), true},
      {MirrorError(IndexError::io("read", "/x", sys(EACCES))), true},
      {MirrorError(IndexError::io("read", "/x", sys(EIO))), true},
      {MirrorError(IndexError(IndexError::NotFound{"file"})), true},
      {MirrorError(IndexError::io("write", "/x", sys(ENOSPC))), false},
      {MirrorError(IndexError::json("/x", "bad")), false},
      {MirrorError::not_plugged_in(), true},
      {MirrorError::drive_gone(), true},
      {MirrorError::already_copying(), false},
      {MirrorError::disk_full(1, 0), false},
      {MirrorError::read_only(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.looks_like_pull_out(), c.pull_out) << c.error.message();
}

// Fills the whole id with one byte, so different numbers give different ids and equal numbers give
// equal ones.
DriveId drive_id(std::uint8_t n) {
  DriveId id;
  id.bytes.fill(n);
  return id;
}

void put(qor_record::state::State& s, std::string key, Value v) {
  s.set(std::move(key), std::move(v), {});
}

TEST(RecordedDrives, ReadFromTheState) {
  qor_record::state::State s;
  const DriveId a = drive_id(1), b = drive_id(2), c = drive_id(3), d = drive_id(4), e = drive_id(5);
  // Builds keys such as drive/<id>/added; the status lives under a separate mirror/<id>/ prefix,
  // so drives() has to join the two by id.
  const auto key = [](const DriveId& id, std::string_view f) {
    return fmt::format("drive/{}/{}", id.text(), f);
  };
  // Drive a has a status of three numbers, 10, 2 and 300. The fourth field of DriveStatus is then
  // read as 0.
  put(s, key(a, "added"), Value(std::vector<std::string>{"Stick", "exfat"}));
  put(s, fmt::format("mirror/{}/status", a.text()),
      Value::array({Value(10u), Value(2u), Value(300u)}));
  // Three elements: no drive.
  put(s, key(b, "added"), Value(std::vector<std::string>{"B", "exfat", "x"}));
  // Status with a text in third place: no status; removed.
  put(s, key(c, "added"), Value(std::vector<std::string>{"C", "fat32"}));
  // A malformed status costs drive c only its status; the drive itself stays in the list.
  put(s, fmt::format("mirror/{}/status", c.text()),
      Value::array({Value(1u), Value(2u), Value("3")}));
  put(s, key(c, "removed"), Value(1u));
  // A fourth status element.
  put(s, key(d, "added"), Value(std::vector<std::string>{"D", "ext4"}));
  put(s, fmt::format("mirror/{}/status", d.text()),
      Value::array({Value(1u), Value(2u), Value(3u), Value(4u)}));
  // Not texts.
  put(s, key(e, "added"), Value::array({Value(1u), Value("x")}));
  // An id part that is no drive id.
  put(s, "drive/mnotanid/added", Value(std::vector<std::string>{"X", "ext4"}));
  // Drive 6 has a key but no "added" entry, so it must not appear.
  put(s, "drive/" + drive_id(6).text() + "/other", Value(std::vector<std::string>{"X", "ext4"}));

  const auto list = drives(s);
  // Of the entries above a, c and d remain; b, e, the bad id and drive 6 are dropped.
  ASSERT_EQ(list.size(), 3u);
  std::map<DriveId, RecordedDrive> by;
  for (const auto& r : list) by.emplace(r.id, r);
  // Checked before the lookups below, because operator[] on a map would insert a blank drive for a
  // missing id.
  ASSERT_TRUE(by.contains(a) && by.contains(c) && by.contains(d));
  EXPECT_EQ(by[a].name, "Stick");
  EXPECT_EQ(by[a].fs, "exfat");
  EXPECT_EQ(by[a].status, (DriveStatus{10, 2, 300, 0}));
  EXPECT_FALSE(by[a].removed);
  EXPECT_EQ(by[c].status, std::nullopt);
  EXPECT_TRUE(by[c].removed);
  EXPECT_EQ(by[d].status, (DriveStatus{1, 2, 3, 4}));
  // The state's key order.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id.text(), list[i].id.text());
}

}  // namespace
