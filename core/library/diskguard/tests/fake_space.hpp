/*
 * Stands in for a real volume in the tests and prints statuses readably when a comparison fails. A
 * test shares one FakeSpace with a guard and changes its fill level or error between calls, so the
 * guard's next reading sees the change. The mutex and the atomic counter let writers on several
 * threads read it at once.
 */
#pragma once
// A volume whose size and fill level the test sets, counting its readings,
// and the check of a refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "qor/library/diskguard/guard.hpp"
#include "qor/library/diskguard/space.hpp"

namespace qor_library::diskguard {

// Lives in the namespace of the printed types, because GoogleTest finds it by argument-dependent
// lookup.
inline void PrintTo(DiskLevel level, std::ostream* out) {
  *out << (level == DiskLevel::Ok ? "Ok" : level == DiskLevel::Low ? "Low" : "Stopped");
}
inline void PrintTo(const DiskStatus& s, std::ostream* out) {
  *out << "{total " << s.total << ", free " << s.free << ", reserve " << s.reserve << ", reserved "
       << s.reserved << ", room " << s.room << ", ";
  PrintTo(s.level, out);
  *out << "}";
}

}  // namespace qor_library::diskguard

namespace qor_library::diskguard::testing {

inline constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

class FakeSpace final : public SpaceSource {
 public:
  FakeSpace(std::uint64_t total, std::uint64_t available) : space_{total, available} {}

  std::string debug() const override { return "FakeSpace"; }
  std::expected<Space, std::error_code> space(const std::filesystem::path&) const override {
    // Counted before the error check, so a failed reading counts as well.
    reads_.fetch_add(1);
    std::lock_guard lock(mu_);
    // A default error_code tests false, so fail({}) makes readings succeed again with the fill
    // level kept.
    if (error_) return std::unexpected(error_);
    return space_;
  }

  void set_available(std::uint64_t available) {
    std::lock_guard lock(mu_);
    space_.available = available;
  }
  void fail(std::error_code error) {
    std::lock_guard lock(mu_);
    error_ = error;
  }
  int reads() const { return reads_.load(); }

 private:
  mutable std::mutex mu_;
  Space space_;
  std::error_code error_;
  mutable std::atomic<int> reads_{0};
};

// The outcome without its value, to check failures of every operation alike.
template <class T>
Result<void> outcome(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

inline void expect_disk_full(const Result<void>& r, std::uint64_t free, std::uint64_t needed,
                             std::uint64_t reserve) {
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_FALSE(r.has_value());
  const auto* full = r.error().get_if<IndexError::DiskFull>();
  ASSERT_NE(full, nullptr) << r.error().debug();
  EXPECT_EQ(full->free, free);
  EXPECT_EQ(full->needed, needed);
  EXPECT_EQ(full->reserve, reserve);
  EXPECT_EQ(r.error().code(), "disk_full");
}

}  // namespace qor_library::diskguard::testing
