#pragma once
// Writing a whole buffer to a descriptor: `write` may take fewer bytes than
// asked or be interrupted by a signal, and both just mean "go on".

#include <expected>
#include <string_view>

#include "qor/files/fsutil/error.hpp"

namespace qor_files::fsutil {

// Writes every byte of `bytes` to `fd`. A write that takes nothing at all
// fails as an I/O error instead of being tried forever.
std::expected<void, SysError> write_all(int fd, std::string_view bytes);

}  // namespace qor_files::fsutil
