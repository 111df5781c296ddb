// A full disk under the key file reaches the key store's caller as a full
// disk. The keys folder sits on a small tmpfs that the test fills, so it
// needs to mount (root, as in CI); elsewhere it is skipped.

#include <sys/mount.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/crypto/keystore/file_store.hpp"
#include "temp_dir.hpp"

namespace ks = qor_crypto::keystore;
namespace fs = std::filesystem;

namespace {

class KeyStoreDiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = tmp.path() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::generic_category().message(errno);
    }
    mounted = true;
    fs::create_directories(disk / "keys");
    // Fill the disk to the last byte.
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  keystore_test::TempDir tmp;
  fs::path disk;
  bool mounted = false;
};

TEST_F(KeyStoreDiskFullTest, StoringOnAFullDiskIsAFullDisk) {
  ks::linux::FileKeyStore store{disk / "keys"};
  const std::vector<std::uint8_t> key(64, 7);
  auto r = store.store(ks::KeyItem::DeviceRoot, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ks::KeyStoreError::Kind::Unavailable);
  EXPECT_TRUE(r.error().is_disk_full()) << r.error().message();

  // Room again: the same call succeeds, and nothing else is wrong.
  fs::remove(disk / "filler");
  EXPECT_TRUE(store.store(ks::KeyItem::DeviceRoot, key));
}

TEST(KeyStoreErrorCause, OnlyAFullDiskIsAFullDisk) {
  const auto cause = [](int e) { return std::error_code(e, std::generic_category()); };
  EXPECT_TRUE(ks::KeyStoreError::unavailable("w", cause(ENOSPC)).is_disk_full());
  EXPECT_TRUE(ks::KeyStoreError::unavailable("w", cause(EDQUOT)).is_disk_full());
  EXPECT_FALSE(ks::KeyStoreError::unavailable("w", cause(EIO)).is_disk_full());
  EXPECT_FALSE(ks::KeyStoreError::unavailable("the system key store is locked").is_disk_full());
}

}  // namespace
