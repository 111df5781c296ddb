#pragma once
// Why the record's storage could not do what it was asked.

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace qor_record::store {

class StorageError {
 public:
  explicit StorageError(std::string text) : text_(std::move(text)) {}
  // A failed system call: `cause` is its error, which the text already names.
  StorageError(std::string text, std::error_code cause) : text_(std::move(text)), cause_(cause) {}

  // The storage's own text, such as "append to: No space left on device".
  const std::string& text() const { return text_; }
  std::string_view code() const { return "log_storage_failed"; }
  std::string message() const { return "log storage failed: " + text_; }

  // The system's error when a system call failed; empty otherwise.
  std::error_code cause() const { return cause_; }
  // Whether the disk (or this user's quota) is full, as opposed to any other
  // failure: the one case a person can mend by making room.
  bool is_disk_full() const;

  // The cause is part of what the text says.
  bool operator==(const StorageError& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::error_code cause_;
};

}  // namespace qor_record::store

template <>
struct fmt::formatter<qor_record::store::StorageError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qor_record::store::StorageError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
