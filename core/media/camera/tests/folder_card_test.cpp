/*
 * Exercises a card that is an ordinary folder, using real files, links and a pipe in temporary
 * directories. The tests follow an item from listing to opening: what is listed, under which name,
 * and which paths are refused when it is opened. They also fix how failures surface, how names
 * that are not UTF-8 are treated, and how file times become milliseconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "card_files.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::camera {
namespace {

namespace fs = std::filesystem;
using testing::put;

// Sorted so that the comparisons do not depend on the order in which the folder is read.
std::vector<std::string> names_of(const std::vector<CardItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.folder + "/" + i.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FolderCard, FindsDcimInAnyCaseButNotThroughALink) {
  qor_testkit::TempDir lower("qor-camera"), linked("qor-camera"), none("qor-camera");
  put(lower.path() / "dcim" / "100CANON" / "IMG_0001.JPG");
  fs::create_directories(linked.path() / "elsewhere");
  // The link points to a real directory, so a check that followed links would accept it.
  fs::create_directory_symlink(linked.path() / "elsewhere", linked.path() / "DCIM");
  put(none.path() / "MISC" / "a.jpg");

  // The folder is returned as it is spelled on disk, while the item below still reports its folder
  // as "DCIM/100CANON".
  EXPECT_EQ(dcim_dir(lower.path()), lower.path() / "dcim");
  EXPECT_FALSE(FolderCard::has_dcim(linked.path()));
  FolderCard card(none.path(), "usb", StorageKind::Card);
  const auto listed = card.list();
  // A card without the folder is an error, not an empty list.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), "not_found");
  EXPECT_EQ(listed.error().message(), "no DCIM folder");

  const auto items = FolderCard(lower.path(), "usb", StorageKind::Card).list();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].folder, "DCIM/100CANON");
}

TEST(FolderCard, ListsMediaOnlyAndPassesOverDotsLinksAndDepth) {
  qor_testkit::TempDir dir("qor-camera");
  const fs::path d = dir.path() / "DCIM";
  put(d / "100CANON" / "IMG_0001.JPG", "jpeg");
  // Not in the media table, so it is left out although it sits beside a photo of the same stem.
  put(d / "100CANON" / "IMG_0001.THM");
  put(d / "100CANON" / "IMG_0002.CR3");
  put(d / "100CANON" / "MVI_0003.MOV");
  // The leading dot alone rules this out; its extension is a photo's.
  put(d / "100CANON" / "._IMG_0001.JPG");
  put(d / ".hidden" / "x.jpg");
  put(d / "top.jpg");
  // The folder f is the sixth level below DCIM and is still read; g in the next line is the
  // seventh and is not.
  put(d / "a/b/c/d/e/f" / "six.jpg");
  put(d / "a/b/c/d/e/f/g" / "seven.jpg");
  put(dir.path() / "outside.jpg");
  fs::create_symlink(dir.path() / "outside.jpg", d / "link.jpg");
  // This link leads back to the card's own root, so following it would reach outside.jpg and then
  // DCIM again.
  fs::create_directory_symlink(dir.path(), d / "loop");

  FolderCard card(dir.path(), "usb", StorageKind::Card);
  const auto items = card.list();
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(names_of(*items),
            (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.CR3",
                                      "DCIM/100CANON/MVI_0003.MOV", "DCIM/a/b/c/d/e/f/six.jpg",
                                      "DCIM/top.jpg"}));
  // Items are picked by name because the listing promises no order here.
  for (const auto& item : *items) {
    if (item.name == "IMG_0002.CR3") {
      EXPECT_EQ(item.media(), CardMedia::Raw);
    }
    if (item.name == "MVI_0003.MOV") {
      EXPECT_EQ(item.media(), CardMedia::Video);
    }
    if (item.name == "IMG_0001.JPG") {
      EXPECT_EQ(item.size, 4u);
      EXPECT_EQ(item.path, (d / "100CANON" / "IMG_0001.JPG").string());
      EXPECT_EQ(item.ext(), "jpg");
      EXPECT_EQ(item.stem(), "img_0001");
      EXPECT_TRUE(item.modified_ms.has_value());
      const auto head = read_head(card, item);
      ASSERT_TRUE(head);
      // The file is only 4 bytes long, so the head must be cut to that length with no padding.
      EXPECT_EQ(std::string(head->begin(), head->end()), "jpeg");
    }
  }
}

TEST(FolderCard, AnUnreadableFolderFailsTheListing) {
  qor_testkit::TempDir dir("qor-camera");
  put(dir.path() / "DCIM" / "100A" / "a.jpg");
  put(dir.path() / "DCIM" / "101B" / "b.jpg");
  // The failure is injected through the reader instead of file permissions, which would not stop a
  // test run as root.
  auto card =
      FolderCard(dir.path(), "usb", StorageKind::Card)
          .with_folder_reader(
              [](const fs::path& p) -> std::expected<std::vector<FolderEntry>, CameraError> {
                if (p.filename() == "101B")
                  return std::unexpected(CameraError::from_errno(EACCES, p.string()));
                return read_folder(p);
              });
  const auto items = card.list();
  // 100A can be read, yet no partial list comes back, so a caller cannot mistake half a card for
  // the whole of it.
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().code(), "permission_denied");
}

TEST(FolderCard, OpensOnlyInsideTheCard) {
  qor_testkit::TempDir dir("qor-camera");
  const fs::path root = dir.path() / "card";
  put(root / "DCIM" / "a.jpg");
  put(dir.path() / "secret.jpg", "secret");
  fs::create_symlink(dir.path() / "secret.jpg", root / "DCIM" / "link.jpg");
  fs::create_directory_symlink(dir.path(), root / "DCIM" / "up");
  FolderCard card(root, "usb", StorageKind::Camera);

  const std::string r = root.string();
  // These cover climbing out with "..", a plain path outside, a sibling folder whose name merely
  // begins with the root's text, a linked file, a linked folder, the root itself and a relative
  // path.
  for (const std::string& path :
       std::vector<std::string>{r + "/DCIM/../../secret.jpg", r + "/../secret.jpg",
                                dir.str() + "/secret.jpg", r + "x/DCIM/a.jpg", r + "/DCIM/link.jpg",
                                r + "/DCIM/up/secret.jpg", r, std::string("relative/DCIM/a.jpg")}) {
    // Name and folder look ordinary, so the refusal has to come from the path.
    CardItem item{.path = path, .name = "x.jpg", .folder = "DCIM", .size = 1};
    const auto opened = card.open(item);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().message(), "outside the card") << path;
    EXPECT_EQ(opened.error().code(), "invalid_input");
  }
  // The same card opens a plain file, which shows that the refusals above are not a blanket
  // failure.
  CardItem good{.path = r + "/DCIM/a.jpg", .name = "a.jpg", .folder = "DCIM", .size = 1};
  EXPECT_TRUE(card.open(good));
  // The pipe lies inside the card and has a photo's extension, so neither its place nor its name
  // is a reason to refuse it. Opening a pipe for reading normally blocks until something opens it
  // for writing.
  ASSERT_EQ(::mkfifo((root / "DCIM" / "pipe.jpg").c_str(), 0600), 0);
  good.path = r + "/DCIM/pipe.jpg";
  EXPECT_FALSE(card.open(good));  // and returns at once instead of waiting for a writer
}

TEST(FolderCard, IsPresentOnlyWhileDcimIsThere) {
  qor_testkit::TempDir dir("qor-camera");
  put(dir.path() / "DCIM" / "a.jpg");
  const auto card = std::make_shared<FolderCard>(FolderCard(dir.path(), "usb-1", StorageKind::Card)
                                                     .with_tags({.model = "EOS", .serial = "42"}));
  EXPECT_TRUE(card->is_present());
  EXPECT_EQ(card->device_tags().serial, "42");
  EXPECT_EQ(card->debug(),
            "FolderCard { root: \"" + dir.str() +
                "\", connection: \"usb-1\", kind: Card, tags: DeviceTags { make: None, model: "
                "Some(\"EOS\"), serial: Some(\"42\") } }");
  // Only DCIM goes; the card's root stays. The same object must now answer differently, so
  // presence cannot be remembered from when it was built.
  fs::remove_all(dir.path() / "DCIM");
  EXPECT_FALSE(card->is_present());
}

TEST(FolderCard, OddNamesStayOnTheCardAndTimesSaturate) {
  qor_testkit::TempDir dir("qor-camera");
  // Neither byte can occur in UTF-8, and each becomes its own U+FFFD in the listed name.
  put(dir.path() / "DCIM" / "bad\xff\xfe.jpg");
  // This name starts with a dot, so it is passed over and one item remains.
  put(dir.path() / "DCIM" / "..jpg");
  const auto items = FolderCard(dir.path(), "usb", StorageKind::Card).list();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].name, "bad\uFFFD\uFFFD.jpg");
  for (const auto& i : *items) EXPECT_TRUE(i.path.starts_with(dir.str()));

  // Nanoseconds are cut to whole milliseconds, not rounded: 1000 + 999 = 1999.
  EXPECT_EQ(time_ms(1, 999'999'999), 1999);
  // The nanoseconds count forward even before the epoch: -2000 + 500 = -1500.
  EXPECT_EQ(time_ms(-2, 500'000'000), -1500);
  // Turning these seconds into milliseconds would overshoot the 64-bit range about tenfold, so the
  // result stops at the limit, and likewise at the lower end.
  EXPECT_EQ(time_ms(INT64_MAX / 100, 0), INT64_MAX);
  EXPECT_EQ(time_ms(INT64_MIN / 100, 0), INT64_MIN);
}

TEST(CardItem, ExtensionAndStem) {
  const auto item = [](std::string name) { return CardItem{.name = std::move(name)}; };
  // Only the part after the last dot is the extension, and both parts come back in lower case.
  EXPECT_EQ(item("IMG.Tar.JPEG").ext(), "jpeg");
  EXPECT_EQ(item("IMG.Tar.JPEG").stem(), "img.tar");
  EXPECT_EQ(item("NOEXT").ext(), "");
  EXPECT_EQ(item(".jpg").ext(), "");
  EXPECT_EQ(item(".jpg").stem(), ".jpg");
  EXPECT_EQ(item("a.").ext(), "");
  EXPECT_FALSE(item("a.thm").media());
}

// A folder or file whose name is not UTF-8 is listed under its cleaned name
// and opened by the bytes the system gave, still only inside the card.
TEST(FolderCard, NamesThatAreNotUtf8AreShownCleanedAndOpenByTheirBytes) {
  qor_testkit::TempDir dir("qor-camera");
  // The two files differ in content, so the bytes read back tell which one was opened.
  put(dir.path() / "DCIM" / "100\xff" / "a.jpg", "in a folder");
  put(dir.path() / "DCIM" / "b\xfe.jpg", "a file");
  const FolderCard card(dir.path(), "usb", StorageKind::Card);
  const auto items = card.list();
  ASSERT_TRUE(items);
  EXPECT_EQ(names_of(*items),
            (std::vector<std::string>{"DCIM/100\uFFFD/a.jpg", "DCIM/b\uFFFD.jpg"}));
  for (const auto& item : *items) {
    SCOPED_TRACE(item.name);
    // The displayed path is cleaned as well, so it cannot be what finds the file on disk; raw_path
    // carries the original bytes.
    EXPECT_EQ(item.path.find('\xff'), std::string::npos);
    auto reader = card.open(item);
    ASSERT_TRUE(reader) << reader.error().message();
    std::vector<std::uint8_t> buf(64);
    const auto n = (*reader)->read(buf);
    ASSERT_TRUE(n);
    const std::string got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // Matching content proves that the item led to its own file and not to the other one.
    EXPECT_EQ(got, item.folder == "DCIM" ? "a file" : "in a folder");
  }
  // The raw bytes are held to the same rule: nothing outside the card.
  CardItem crafted = (*items)[0];
  // Only raw_path is altered; path still names a file on the card, so a check of path alone would
  // let this through.
  crafted.raw_path = dir.str() + "/DCIM/../../x.jpg";
  ASSERT_FALSE(card.open(crafted));
}

}  // namespace
}  // namespace qor_media::camera
