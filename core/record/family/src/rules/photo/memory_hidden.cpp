/*
 * Folds an entry that hides or shows a memory, a person or a range. The scope number picks the
 * body key to read and how it becomes text; the flag is then stored under scope and text together.
 */
#include <fmt/format.h>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/rules/photos.hpp"
#include "rules/outcome.hpp"

namespace qor_record::rules::other {

using detail::invalid;

namespace {
constexpr std::size_t kMaxMemoryIdBytes = 128;
}  // namespace

fold::Outcome MemoryHidden::apply(fold::ApplyCx& cx) const {
  if (!cx.state().is_member(cx.author())) return detail::not_allowed();

  const Body body(cx.entry().body());
  const auto scope = body.uint(0, "scope");
  if (!scope) return invalid(scope);

  std::string part;
  switch (*scope) {
    case 1: {
      const auto memory = body.text(1, "memory");
      if (!memory) return invalid(memory);
      // size() counts bytes, not letters: 65 two-byte letters make 130 bytes and are refused.
      if (memory->empty() || memory->size() > kMaxMemoryIdBytes)
        return invalid("memory ID: 1 to 128 bytes");
      part = *memory;
      break;
    }
    case 2: {
      const auto person = body.fixed<16>(2, "person");
      if (!person) return invalid(person);
      part = ids::PersonId{*person}.text();
      break;
    }
    case 3: {
      const auto range = body.range(3, "range");
      if (!range) return invalid(range);
      part = fmt::format("{}-{}", range->start, range->end);
      break;
    }
    default: return invalid("unknown scope");
  }
  const auto hidden = body.boolean(4, "hidden");
  if (!hidden) return invalid(hidden);

  // The scope in the key keeps equal texts apart: a memory ID "100-200" goes to hidden/1/100-200,
  // the range 100 to 200 to hidden/3/100-200. Showing again stores false and leaves the key in
  // place.
  cx.set(fmt::format("hidden/{}/{}", *scope, part), *hidden);
  return {};
}

}  // namespace qor_record::rules::other
