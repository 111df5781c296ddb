#pragma once
// The shared temporary folder, under the name the record tests use.

#include "qor/testkit/temp_dir.hpp"

namespace qor_record::testing {

using TempDir = qor_testkit::TempDir;

}  // namespace qor_record::testing
