#pragma once

namespace qor_shop::till {
struct Extra {};
}  // namespace qor_shop::till
