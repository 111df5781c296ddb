#pragma once
// Pieces that the lookup and the delete jobs share.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/text/utf8.hpp"

namespace qor_api::routes_photo_deletes::parts {

inline errors::ApiError no_state() {
  return errors::ApiError::internal("the engine state is not ready");
}

// Asked by a delete job before each photo: once the job is cancelled it
// stops between photos, and what it did before stays done.
inline std::function<bool()> until_cancelled(std::shared_ptr<jobs::JobStore> store,
                                             std::string id) {
  return [store = std::move(store), id = std::move(id)] {
    auto job = store->get(id);
    return !job || job->state != jobs::JobState::cancelled;
  };
}

// Paths on disk as text; bytes that are not UTF-8 become U+FFFD.
inline nlohmann::json paths_json(const std::vector<std::filesystem::path>& paths) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : paths) out.push_back(qor_text::to_valid_utf8(p.native()));
  return out;
}

inline nlohmann::json texts(const std::vector<qor_record::ids::Hash32>& hashes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& h : hashes) out.push_back(h.text());
  return out;
}

// Only the JSON value true counts; the string "true" does not.
inline bool literal_true(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return false;
  const auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

inline nlohmann::json not_a_photo(const qor_record::ids::Hash32& h) {
  return nlohmann::json{{"hash", h.text()}, {"not_a_photo", true}};
}

// The answer's text: paths are valid UTF-8 already, this only guards it.
inline std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qor_api::routes_photo_deletes::parts
