// libFuzzer target for the plans: no program is planned for a path with a
// quote or NUL, and every file URI holds only unreserved bytes and
// upper-case %XX, decoding back to the path's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/open_in_system/plans.hpp"

using namespace qor_open_in_system;

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lower-case a to f ends here too, so a URI with %c3 in place of %C3 fails the run.
  return -1;
}

std::string decode(std::string_view uri) {
  if (!uri.starts_with("file://")) std::abort();
  uri.remove_prefix(7);
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == '%') {
      // Both digits must be there: a remainder of "%41" passes with 0 + 2 < 3, while "%4" aborts
      // with 2 >= 2.
      if (i + 2 >= uri.size()) std::abort();
      const int hi = hex(uri[i + 1]), lo = hex(uri[i + 2]);
      if (hi < 0 || lo < 0) std::abort();
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    if (!ok) std::abort();
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built from pointer and length, so that a NUL inside the input stays in the path and gets
  // tested.
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (decode(file_uri(path)) != path) std::abort();
  const bool bad = path.find('"') != std::string::npos || path.find('\0') != std::string::npos;
  HostFacts facts;
  facts.opener = "/usr/bin/xdg-open";
  facts.dbus_sender = "/usr/bin/dbus-send";
  facts.mime_query = "/usr/bin/xdg-mime";
  facts.system_root = "C:\\Windows";
  for (auto kind : {HostKind::windows, HostKind::macos, HostKind::linux_desktop}) {
    for (auto action : {OpenAction::reveal, OpenAction::folder, OpenAction::file}) {
      auto s = steps(kind, facts, action, std::filesystem::path(path));
      // A refusal without quote or NUL is no failure: the path may be relative or of another
      // host's form.
      if (bad && s) std::abort();
      // Having nothing to try must come back as no_plan, not as an empty list.
      if (s && s->empty()) std::abort();
    }
  }
  return 0;
}
