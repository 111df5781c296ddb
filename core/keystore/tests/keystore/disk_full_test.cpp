// A full disk under the key file reaches the key store's caller as a full
// disk. The keys folder sits on a small tmpfs that the test fills, so it
// needs to mount (root, as in CI); elsewhere it is skipped.

#include <sys/mount.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/clock/clock.hpp"
#include "qor/keystore/file_store.hpp"
#include "qor/keystore/system/marker.hpp"
#include "temp_dir.hpp"

namespace ks = qor_keystore;
namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<ks::KeyStoreError> error_of(const ks::KeyStoreResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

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

// Every write of the keys folder on the full disk: the key file made or
// replaced, the use marker written or made.
TEST_F(KeyStoreDiskFullTest, EveryWriteOfTheKeysFolderOnAFullDiskIsAFullDisk) {
  ks::linux::FileKeyStore store{disk / "keys"};
  ks::system::FileMarker marker{disk / "keys"};
  const std::vector<std::uint8_t> key(64, 7);
  const ks::system::MarkerData data{};
  const std::vector<std::pair<const char*, std::function<std::optional<ks::KeyStoreError>()>>>
      writes = {
          {"store", [&] { return error_of(store.store(ks::KeyItem::DeviceRoot, key)); }},
          {"create", [&] { return error_of(store.create(ks::KeyItem::RecoveryPending, key)); }},
          {"marker write", [&] { return error_of(marker.write(data)); }},
          {"marker create", [&] { return error_of(marker.create(data)); }},
      };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    auto e = write();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is_disk_full()) << e->message();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(disk / "keys"), fs::directory_iterator()), 0);
}

// The same failures injected at each step of the shared writer: a full disk
// (or quota) is a full disk, a broken disk is not, and the texts callers
// classify stay the key store's own.
TEST(KeyStoreInjectedFaults, OnlyAFullDiskReadsAsAFullDisk) {
  keystore_test::TempDir tmp;
  const fs::path keys = tmp.path() / "keys";
  for (const int err : {ENOSPC, EDQUOT, EIO}) {
    for (std::string_view failing : {"write", "sync", "read back", "rename", "link"}) {
      SCOPED_TRACE(::testing::Message() << failing << " errno " << err);
      auto faulty =
          qor_files::SafeFs::make(qor_clock::SystemClock::shared())
              .with_step_hook([&](std::string_view step, const fs::path&) -> std::error_code {
                if (step == failing) return {err, std::generic_category()};
                return {};
              });
      ks::linux::FileKeyStore store{keys, faulty};
      ks::system::FileMarker marker{keys, faulty};
      const std::vector<std::uint8_t> key(64, 7);
      std::vector<std::pair<ks::KeyStoreError, std::string_view>>
          seen;  // the error, its step's text
      const bool naming = failing == "rename" || failing == "link";
      if (auto e = failing == "link" ? error_of(store.create(ks::KeyItem::DeviceRoot, key))
                                     : error_of(store.store(ks::KeyItem::DeviceRoot, key))) {
        seen.emplace_back(*e, !naming             ? "writing the key file: "
                              : failing == "link" ? "naming the key file"
                                                  : "renaming the key file: ");
      }
      if (auto e = failing == "link" ? error_of(marker.create({})) : error_of(marker.write({}))) {
        seen.emplace_back(
            *e, naming ? "naming the key store marker: " : "writing the key store marker: ");
      }
      ASSERT_EQ(seen.size(), 2u);
      for (const auto& [e, text] : seen) {
        EXPECT_EQ(e.is_disk_full(), err != EIO) << e.message();
        EXPECT_EQ(e.cause(), std::error_code(err, std::generic_category()));
        EXPECT_TRUE(e.text().starts_with(text)) << e.text();
      }
      EXPECT_FALSE(fs::exists(keys / "device.key"));
      EXPECT_FALSE(fs::exists(keys / "system-store.in-use"));
      EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 0);
    }
  }
}

TEST(KeyStoreErrorCause, OnlyAFullDiskIsAFullDisk) {
  const auto cause = [](int e) { return std::error_code(e, std::generic_category()); };
  EXPECT_TRUE(ks::KeyStoreError::unavailable("w", cause(ENOSPC)).is_disk_full());
  EXPECT_TRUE(ks::KeyStoreError::unavailable("w", cause(EDQUOT)).is_disk_full());
  EXPECT_FALSE(ks::KeyStoreError::unavailable("w", cause(EIO)).is_disk_full());
  EXPECT_FALSE(ks::KeyStoreError::unavailable("the system key store is locked").is_disk_full());
}

}  // namespace
