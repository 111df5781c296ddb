// libFuzzer target: camera make, model and serial from any first bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/media/metadata/facts.hpp"

using namespace qor_media::metadata;

namespace {

// Aborts when camera_tags returns a result with no tag set, or a tag that is empty or has a space
// at either end; an absent tag passes.
bool clean(const std::optional<std::string>& s) {
  if (!s) return true;
  // The empty test must come first: front() and back() are undefined on an empty string.
  return !s->empty() && s->front() != ' ' && s->back() != ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* ending : {"", "cr3"}) {
    const auto tags = camera_tags(std::span(data, size), ending);
    if (tags && !tags->make && !tags->model && !tags->serial) std::abort();
    if (tags && !(clean(tags->make) && clean(tags->model) && clean(tags->serial))) std::abort();
  }
  return 0;
}
