#pragma once
// Why the record's storage could not do what it was asked.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qor_log::store {

class StorageError {
 public:
  explicit StorageError(std::string text) : text_(std::move(text)) {}

  // The storage's own text, such as "append to: No space left on device".
  const std::string& text() const { return text_; }
  std::string_view code() const { return "log_storage_failed"; }
  std::string message() const { return "log storage failed: " + text_; }

  bool operator==(const StorageError&) const = default;

 private:
  std::string text_;
};

}  // namespace qor_log::store

template <>
struct fmt::formatter<qor_log::store::StorageError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qor_log::store::StorageError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
