#pragma once
// The error of every API handler and engine-state operation: an HTTP
// status, a snake_case code the page decides by, a plain message for logs
// and support, and optional details and retry time. Written as
//
//   {"error":{"code":...,"message":...,"details":...,"retry_after_ms":...}}
//
// (keys in that order, the last two only when set) with Cache-Control
// "no-store".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/http/message.hpp"
#include "qor/files/error.hpp"

namespace qor_api::errors {

class ApiError {
 public:
  static ApiError make(std::uint16_t status, std::string_view code, std::string_view message);

  static ApiError bad_request(std::string_view message) {
    return make(400, "bad_request", message);
  }
  static ApiError role_not_allowed(std::string_view message) {
    return make(403, "role_not_allowed", message);
  }
  static ApiError not_found(std::string_view message) { return make(404, "not_found", message); }
  static ApiError conflict(std::string_view message) { return make(409, "conflict", message); }
  static ApiError gone(std::string_view message) { return make(410, "gone", message); }
  static ApiError precondition_failed(std::string_view message) {
    return make(412, "precondition_failed", message);
  }
  static ApiError validation_failed(std::string_view message) {
    return make(422, "validation_failed", message);
  }
  static ApiError internal(std::string_view message) { return make(500, "internal", message); }
  static ApiError not_reachable(std::string_view message) {
    return make(503, "not_reachable", message);
  }

  static ApiError key_store_lost(std::string_view store, std::string_view reason);
  static ApiError key_store_locked(std::string_view store, std::string_view reason);
  static ApiError key_store_refused(std::string_view reason);
  static ApiError key_store_conflict(std::string_view store);
  static ApiError recovery_words_unreadable();
  static ApiError not_available_headless();

  // The library's error: an unusable folder is 412, bad input 400, the
  // rest 500 with the error's own text.
  static ApiError from(const qor_files::error::IndexError& e);

  // {"fields":[{"field":name,"problem":word},...]} in the order given.
  static nlohmann::json validation_fields(
      const std::vector<std::pair<std::string, std::string>>& fields);
  // 422 "validation_failed" naming one field and its problem word.
  static ApiError bad_field(std::string_view field, std::string_view problem);

  ApiError with_details(nlohmann::json details) &&;
  ApiError with_details(nlohmann::json details) const&;
  ApiError with_retry_after_ms(std::uint64_t ms) &&;

  std::uint16_t status() const { return status_; }
  std::string_view code() const { return code_; }
  std::string_view message() const { return message_; }
  const std::optional<nlohmann::json>& details() const { return details_; }
  std::optional<std::uint64_t> retry_after_ms() const { return retry_after_ms_; }

  // The body text of the error shape.
  std::string body() const;
  http::Response into_response() const;

 private:
  ApiError(std::uint16_t status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}

  std::uint16_t status_;
  std::string code_;
  std::string message_;
  std::optional<nlohmann::json> details_;
  std::optional<std::uint64_t> retry_after_ms_;
};

}  // namespace qor_api::errors
