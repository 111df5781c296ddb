// libFuzzer target: file and folder names from outside (offered by a phone,
// found on a drive) are cleaned from any bytes into names that keep their
// promises, and cleaning a clean name again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/library/names/names.hpp"
#include "qor/text/utf8.hpp"

using namespace qor_library::names;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const FileName name = FileName::clean(text);
  const std::string whole = name.text();
  if (name.stem.empty() || name.stem.front() == '.' || name.stem.back() == '.' ||
      name.stem.back() == ' ')
    std::abort();
  if (name.ext && name.ext->empty()) std::abort();
  if (whole.size() > 255 || whole.find('/') != std::string::npos || !qor_text::is_valid_utf8(whole))
    std::abort();
  if (!(FileName::clean(whole) == name)) std::abort();

  const std::string folder = clean(text, 100, "Folder");
  if (folder.empty() || folder.size() > 255 || folder.find('/') != std::string::npos) std::abort();
  if (clean(folder, 100, "Folder") != folder) std::abort();
  if (with_suffix(folder, 7, 100).size() > 255) std::abort();
  if (!qor_text::is_valid_utf8(name_key(whole))) std::abort();
  return 0;
}
