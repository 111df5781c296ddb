#pragma once
// One engine-state call on the blocking pool, awaited by the handler.

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/async/blocking.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_drives {

errors::ApiError no_engine();

// The call's own answer; 500 "internal" with the failure's text when the
// pool's task ended by a throw or was stopped.
template <class Call, class R = std::invoke_result_t<Call&, const qor_state::EngineState&>>
asio::awaitable<R> blocking(const server::AppState& app, Call call) {
  if (!app.engine) co_return std::unexpected(no_engine());
  // Boxed: a prepared run moves but cannot be assigned, as the pool's
  // result slot would need.
  auto task = [engine = app.engine, call = std::move(call)]() mutable {
    return std::make_shared<R>(call(*engine));
  };
  auto done = co_await qor_async::run_blocking(std::move(task));
  if (!done) co_return std::unexpected(errors::ApiError::internal(done.error().message()));
  co_return std::move(**done);
}

}  // namespace qor_api::routes_drives
