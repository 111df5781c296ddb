#pragma once
#include <chrono>

namespace qor_base {
namespace chrono = std::chrono;
using Seconds = chrono::seconds;
}  // namespace qor_base
