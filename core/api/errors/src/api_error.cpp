/*
 * Builds the API's errors and turns them into HTTP answers. The factories end in make, which
 * copies the code and message, so callers may pass views of temporary text. Details and retry time
 * are attached afterwards, body writes the fields as JSON, and into_response adds the status and
 * the caching header.
 */
#include "qor/api/errors/api_error.hpp"

namespace qor_api::errors {

ApiError ApiError::make(std::uint16_t status, std::string_view code, std::string_view message) {
  return ApiError(status, std::string(code), std::string(message));
}

ApiError ApiError::key_store_lost(std::string_view store, std::string_view reason) {
  return make(503, "key_store_lost", "this computer's key cannot be used")
      .with_details({{"reason", reason}, {"store", store}});
}

ApiError ApiError::key_store_locked(std::string_view store, std::string_view reason) {
  return make(503, "key_store_locked", "the system key store cannot be used now")
      .with_details({{"reason", reason}, {"store", store}});
}

ApiError ApiError::key_store_refused(std::string_view reason) {
  return make(503, "key_store_refused", "the key store refuses to keep the device key")
      .with_details({{"reason", reason}});
}

ApiError ApiError::key_store_conflict(std::string_view store) {
  return make(503, "key_store_conflict", "two different keys are kept for this computer")
      .with_details({{"store", store}});
}

// Shares its code with key_store_refused, so a client that decides by code alone cannot tell the
// two apart.
ApiError ApiError::recovery_words_unreadable() {
  return make(503, "key_store_refused", "the key store cannot give the recovery words now")
      .with_details({{"reason", "other"}});
}

ApiError ApiError::not_available_headless() {
  return make(501, "not_available_headless", "needs a local window or local rights");
}

ApiError ApiError::from(const qor_files::error::IndexError& e) {
  using qor_files::error::IndexError;
  if (const auto* u = e.get_if<IndexError::Unusable>()) {
    return precondition_failed(std::string("the main folder cannot be used: ") +
                               std::string(u->reason));
  }
  if (const auto* i = e.get_if<IndexError::Invalid>()) return bad_request(i->text);
  return internal(e.message());
}

// The field name doubles as the message: field "name" with problem "empty" gives the message
// "name" and one entry in the fields list.
ApiError ApiError::bad_field(std::string_view field, std::string_view problem) {
  return validation_failed(field).with_details(
      validation_fields({{std::string(field), std::string(problem)}}));
}

nlohmann::json ApiError::validation_fields(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  auto list = nlohmann::json::array();
  for (const auto& [field, problem] : fields)
    list.push_back({{"field", field}, {"problem", problem}});
  // The doubled braces matter: the JSON library reads a list of pairs that start with a string as
  // an object, while a single pair would become an array.
  return {{"fields", std::move(list)}};
}

// Moves the strings out of a temporary, as the factory chains do; earlier details are replaced.
ApiError ApiError::with_details(nlohmann::json details) && {
  details_ = std::move(details);
  return std::move(*this);
}

// For an error that is kept and used again: the original stays unchanged.
ApiError ApiError::with_details(nlohmann::json details) const& {
  ApiError copy = *this;
  copy.details_ = std::move(details);
  return copy;
}

ApiError ApiError::with_retry_after_ms(std::uint64_t ms) && {
  retry_after_ms_ = ms;
  return std::move(*this);
}

std::string ApiError::body() const {
  // Written by hand: the error object keeps its own key order, while
  // generic objects (the details) come out with sorted keys.
  auto text = [](std::string_view s) {
    // Invalid UTF-8 is replaced, because the default handler would throw while the error answer is
    // being written.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = R"({"error":{"code":)";
  out += text(code_);
  out += R"(,"message":)";
  out += text(message_);
  if (details_) {
    out += R"(,"details":)";
    out += details_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (retry_after_ms_) {
    out += R"(,"retry_after_ms":)";
    out += std::to_string(*retry_after_ms_);
  }
  out += "}}";
  return out;
}

http::Response ApiError::into_response() const {
  auto r = http::json(body(), status_);
  r.headers.set("Cache-Control", "no-store");
  return r;
}

}  // namespace qor_api::errors
