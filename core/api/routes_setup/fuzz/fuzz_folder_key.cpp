// Arbitrary bytes as a typed folder and a folder from the environment
// (split at the first newline): the comparison key is valid UTF-8 with
// only "\" as separator and one at its end, a folder lies inside itself,
// and the cloud and system tests answer without trouble.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/api/routes_setup/path_key.hpp"
#include "qor/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\n');
  const std::string_view path = text.substr(0, cut);
  const std::string folder(cut == std::string_view::npos ? std::string_view()
                                                         : text.substr(cut + 1));

  const std::string k = qor_api::routes_setup::key(path);
  if (!k.ends_with('\\') || k.find('/') != std::string::npos || !qor_text::is_valid_utf8(k))
    __builtin_trap();
  if (!qor_api::routes_setup::inside(path, path)) __builtin_trap();

  const auto env = [&folder](const char*) -> std::optional<std::string> { return folder; };
  const bool synced = qor_api::routes_setup::cloud_synced(path, env);
  if (qor_api::routes_setup::inside(path, folder) && !synced) __builtin_trap();
  if (qor_api::routes_setup::inside(path, folder) !=
      qor_api::routes_setup::inside_system_folder(path, env))
    __builtin_trap();
  return 0;
}
