/*
 * Makes the error blocking() returns when app.engine is null.
 */
#include "blocking.hpp"

namespace qor_api::routes_drives {

errors::ApiError no_engine() { return errors::ApiError::internal("the engine state is not ready"); }

}  // namespace qor_api::routes_drives
