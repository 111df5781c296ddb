/*
 * Checks the parser for the kernel's mountinfo text and the choice of the mount that holds a path.
 * Literal tables go through parse_mountinfo and the resulting mounts through mount_holding, so
 * nothing is read from the running system. mount_holding_in, which takes the text directly, is
 * held to the same answers.
 */
#include "qor/volumes/mountinfo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qor_volumes;

TEST(Mountinfo, ReadsEveryFieldOfALine) {
  // Two optional fields, master:1 and shared:7, sit before the lone dash. Their number varies from
  // line to line, so the type and source can only be found by that dash.
  const auto mounts = parse_mountinfo(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n");
  ASSERT_EQ(mounts.size(), 1u);
  const Mount& m = mounts[0];
  EXPECT_EQ(m.id, 36u);
  EXPECT_EQ(m.parent_id, 35u);
  EXPECT_EQ(m.device, (DeviceNumber{98, 0}));
  EXPECT_EQ(m.root, "/mnt1");
  EXPECT_EQ(m.mount_point, "/mnt2");
  EXPECT_EQ(m.mount_options, "rw,noatime");
  EXPECT_EQ(m.fs_type, "ext3");
  EXPECT_EQ(m.source, "/dev/root");
  EXPECT_EQ(m.super_options, "rw,errors=continue");
  EXPECT_FALSE(m.read_only());
}

TEST(Mountinfo, DecodesTheKernelsEscapes) {
  // Fields must be split at spaces before they are decoded, or \040 would cut My Card in two. In
  // octal, \011 is a tab, \012 a newline and \134 the backslash itself.
  const auto mounts = parse_mountinfo(
      "40 27 8:17 / /media/u/My\\040Card rw - vfat /dev/sdb1 rw\n"
      "41 27 8:18 / /mnt/tab\\011new\\012line\\134back rw - ext4 /dev/sdb2 rw\n"
      "42 27 8:19 / /mnt/odd\\9\\0401\\ rw - ext4 //host/my\\040share rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/media/u/My Card");
  EXPECT_EQ(mounts[1].mount_point, "/mnt/tab\tnew\nline\\back");
  // A backslash not followed by three octal digits is kept as it is.
  EXPECT_EQ(mounts[2].mount_point, "/mnt/odd\\9 1\\");
  EXPECT_EQ(mounts[2].source, "//host/my share");
  // \377 is 255 and fits a byte; \400 would be 256, so it is kept as text.
  EXPECT_EQ(unescape_octal("\\400\\377"), "\\400\xff");
}

TEST(Mountinfo, PassesOverLinesOfTheWrongShape) {
  const auto mounts = parse_mountinfo(
      "\n"
      "garbage\n"
      "1 2 3 / /a rw - ext4 /dev/x rw\n"           // device number without a colon
      "1 2 8:1 / /b rw shared:1 ext4 /dev/x rw\n"  // no separator
      "1 2 8:1 / relative rw - ext4 /dev/x rw\n"   // mount point not absolute
      "1 2 8:1 / /c rw -\n"                        // nothing after the separator
      "x 2 8:1 / /d rw - ext4 /dev/x rw\n"         // id not a number
      "7 1 8:1 / /ok ro - ext4 /dev/x rw");        // the last line has no newline
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mount_point, "/ok");
  EXPECT_TRUE(mounts[0].read_only());
}

TEST(Mountinfo, ReadOnlyByEitherSetOfOptions) {
  // Options are compared whole between commas: root begins with ro and errors=ro ends with it, yet
  // neither makes the mount read-only. In the first line the super options alone are enough.
  const auto mounts = parse_mountinfo(
      "1 0 8:1 / /a rw,nosuid - ext4 /dev/x ro\n"
      "2 0 8:1 / /b rw,root - ext4 /dev/x rw,errors=ro\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_TRUE(mounts[0].read_only());
  EXPECT_FALSE(mounts[1].read_only());
}

TEST(Mountinfo, ComponentPrefix) {
  struct Case {
    const char* prefix;
    const char* path;
    bool under;
  };
  // /a must not hold /ab, so a match has to end at a slash or at the end of the path.
  const Case cases[] = {
      {"/", "/", true},
      {"/", "/a/b", true},
      {"/a", "/a", true},
      {"/a", "/a/b", true},
      {"/a", "/ab", false},
      {"/a/b", "/a", false},
      {"/a/", "/a/b", true},
      {"/", "relative", false},
      {"/media/u/My Card", "/media/u/My Card/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_component_prefix(c.prefix, c.path), c.under) << c.prefix << " " << c.path;
  }
}

TEST(Mountinfo, TheLongestMountPointHoldsAPathAndTheLastOfAStack) {
  // Mounts 3 and 4 share one mount point, so the later one covers the earlier; stickier begins
  // with the letters of stick without lying under it.
  const std::string table =
      "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
      "2 1 0:30 / /media/u rw - tmpfs tmpfs rw\n"
      "3 2 8:17 / /media/u/stick rw - vfat /dev/sdb1 rw\n"
      "4 2 8:33 / /media/u/stick rw - exfat /dev/sdc1 rw\n"
      "5 2 8:49 / /media/u/stickier rw - ext4 /dev/sdd1 rw\n"
      "6 2 8:65 / /media/u/My\\040Card rw - vfat /dev/sde1 rw\n";
  const auto mounts = parse_mountinfo(table);
  const auto at = [&](const char* p) { return mount_holding(mounts, p).value().id; };
  EXPECT_EQ(at("/"), 1u);
  EXPECT_EQ(at("/etc/passwd"), 1u);
  EXPECT_EQ(at("/media/u"), 2u);
  EXPECT_EQ(at("/media/u/stic"), 2u);
  EXPECT_EQ(at("/media/u/stick/DCIM"), 4u);
  EXPECT_EQ(at("/media/u/stickier"), 5u);
  // Known device numbers pick among the mounts above the path.
  EXPECT_EQ(mount_holding(mounts, "/media/u/stick/x", DeviceNumber{8, 17})->id, 3u);
  EXPECT_EQ(mount_holding(mounts, "/media/u/stick/x", DeviceNumber{254, 0})->id, 1u);
  EXPECT_EQ(mount_holding(mounts, "/media/u/stick/x", DeviceNumber{8, 49})->id,
            4u);  // not above the path
  EXPECT_EQ(mount_holding(mounts, "/media/u/x", DeviceNumber{0, 30})->id,
            2u);  // anonymous: by length
  EXPECT_EQ(mount_holding(mounts, "/media/u/stick", DeviceNumber{0, 7})->id, 4u);
  EXPECT_EQ(at("/media/u/My Card/DCIM"), 6u);
  EXPECT_FALSE(mount_holding(mounts, "relative/path"));
  EXPECT_FALSE(mount_holding({}, "/"));

  // Straight from the text, the same answers.
  for (const char* path : {"/", "/media/u/stick/x", "/media/u/My Card", "/media/u/x", "rel"}) {
    // Five paths with four device choices each compare both routes, including rel, for which
    // neither finds a mount.
    for (const auto device :
         {std::optional<DeviceNumber>{}, std::optional(DeviceNumber{254, 0}),
          std::optional(DeviceNumber{8, 17}), std::optional(DeviceNumber{0, 30})}) {
      EXPECT_EQ(mount_holding_in(table, path, device), mount_holding(mounts, path, device)) << path;
    }
  }
}

}  // namespace
