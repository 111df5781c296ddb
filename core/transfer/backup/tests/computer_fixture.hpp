#pragma once
// A backup session's shared state over a real library in a temporary
// folder, and a stand-in carry folder over a folder of its own.

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "qor/async/test_loop.hpp"
#include "qor/transfer/backup/answers.hpp"
#include "qor/transfer/backup/finish.hpp"
#include "qor/transfer/backup/state.hpp"
#include "store_fixture.hpp"

namespace computer_test {

using namespace library_test;
using namespace qor_transfer::backup;
namespace msg = qor_transfer::msg;

namespace qa = qor_async;

// Steps the loop until `done`, giving the blocking pool's threads time to
// hand back their results.
template <class P>
void run_until(qa::TestLoop& loop, P done) {
  for (int i = 0; i < 20000 && !done(); ++i) {
    loop.drain();
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done());
}

inline qa::asio::awaitable<void> take_lock(SharedLockTable table, std::string id,
                                           std::optional<TransferGuard>& out) {
  out.emplace(co_await lock_transfer(std::move(table), std::move(id)));
}

// Takes every offer and keeps what it is given in a folder, by hash.
class FolderCarry final : public CarryFolder {
 public:
  explicit FolderCarry(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
  }
  Result<qor_library::core::Decision> decide_carry(const qor_library::core::Offer&) const override {
    return qor_library::core::Decision{qor_library::core::Decision::Take{}};
  }
  Result<Placed> carry_place(qor_library::incoming::Finished f) const override {
    const fs::path to = folder_ / f.hash.text();
    const bool there = fs::exists(to);
    if (!there) fs::rename(f.part_path, to);
    fs::remove(f.meta_path);
    return Placed{f.hash, there};
  }

 private:
  fs::path folder_;
};

class ComputerTest : public StoreTest {
 protected:
  std::unique_ptr<Shared> session(bool carrying = false) {
    std::shared_ptr<const CarryFolder> carry;
    if (carrying) carry = std::make_shared<FolderCarry>(dir.path() / "carry");
    return std::make_unique<Shared>(*lib, clock, phone, person(5), table, carry);
  }

  static msg::ManifestItem item(std::string id, std::string format, std::uint64_t media = 1,
                                std::optional<std::uint64_t> size = 1000) {
    msg::ManifestItem it;
    it.item_id = std::move(id);
    it.file_name = "IMG." + format;
    it.format = std::move(format);
    it.media = media;
    it.size = size;
    it.taken_ms = 1'700'000'000'000;
    it.source_modified_ms = 1'700'000'000'100;
    return it;
  }

  SharedLockTable table = std::make_shared<LockTable>();
};

}  // namespace computer_test
