#pragma once
// The answer of a route that finds no engine state behind the request.

#include "qor/api/errors/api_error.hpp"

namespace qor_api::routes_setup {

inline errors::ApiError no_engine() {
  return errors::ApiError::internal("the engine state is not ready");
}

}  // namespace qor_api::routes_setup
