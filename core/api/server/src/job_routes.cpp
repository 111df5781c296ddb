/*
 * Answers reading and cancelling one job by the id in the request's path; a missing job store, a
 * missing id and a failed lookup or cancel give the same error within each route.
 */
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/server/server.hpp"

namespace qor_api::server {

using errors::ApiError;

asio::awaitable<Answer> get_job(const AppState& state, http::Request& req) {
  auto id = req.param("id");
  auto job = state.jobs && id ? state.jobs->get(*id) : std::nullopt;
  if (!job) co_return std::unexpected(ApiError::not_found("no such job"));
  co_return http::json(job->to_json().dump());
}

asio::awaitable<Answer> delete_job(const AppState& state, http::Request& req) {
  auto id = req.param("id");
  if (!state.jobs || !id || !state.jobs->cancel(*id)) {
    co_return std::unexpected(ApiError::conflict("this job cannot be cancelled"));
  }
  co_return http::no_content();
}

}  // namespace qor_api::server
