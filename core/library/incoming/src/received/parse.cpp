/*
 * Reads the bytes of a received list line by line into records, senders and header data, counting
 * good and bad lines. A line that cannot be read is counted and skipped, so it does not stop the
 * rest. Senders are resolved on the way down, which makes the order of lines matter.
 */
#include <algorithm>

#include "qor/library/incoming/parse.hpp"
#include "qor/text/normalize.hpp"

namespace qor_library::incoming {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The hash of a record line: exactly 64 hex digits.
std::optional<Hash32> read_hash(std::string_view text) {
  if (text.size() != 2 * Hash32::size) return std::nullopt;
  auto h = Hash32::from_str(text);
  if (!h) return std::nullopt;
  return *h;
}

// A malformed ID is treated like a missing one: the line stays good and only that half of the
// sender is empty.
template <class Id>
std::optional<Id> read_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = Id::from_str(*text);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

Parsed parse(std::string_view bytes, bool full) {
  Parsed out;
  out.lacks_final_newline = !bytes.empty() && bytes.back() != '\n';
  bool seen_line = false;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view text = bytes.substr(start, end - start);
    start = end + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (std::all_of(text.begin(), text.end(), is_blank)) continue;
    const bool first = !seen_line;
    seen_line = true;

    // Unless full is set, such a line is counted by its look alone, neither parsed nor added to
    // records. Records that begin with a sender number are still read.
    if (!full && text.size() >= 5 && text.starts_with(R"({"p":)") && text.ends_with('}')) {
      ++out.good;
      continue;
    }
    auto line = read_line(text);
    if (!line) {
      ++out.bad;
      continue;
    }
    // Tested before w, because a record may carry w too; w without both p and h is a declaration.
    if (line->p && line->h) {
      auto hash = read_hash(*line->h);
      if (!hash) {
        ++out.bad;
        continue;
      }
      Record r;
      // Plain ASCII is already in NFC, so the conversion is skipped.
      r.path = is_ascii(*line->p) ? std::move(*line->p) : qor_text::nfc(*line->p);
      r.hash = *hash;
      r.size = line->s.value_or(0);
      r.stored_ms = line->t.value_or(0);
      r.k = line->k.value_or(kFromPhone);
      if (line->w) {
        // The pair is copied now, so a number declared again later does not change earlier
        // records. An undeclared number leaves the record without a sender.
        if (auto it = out.senders.find(*line->w); it != out.senders.end()) {
          r.phone = it->second.phone;
          r.person = it->second.person;
        }
      }
      out.records.push_back(std::move(r));
      ++out.good;
    } else if (line->w) {
      out.senders[*line->w] =
          Sender{read_id<DeviceId>(line->phone), read_id<PersonId>(line->person)};
      ++out.good;
    } else if (line->v) {
      // Only the first header counts; later ones are good lines without effect.
      if (!out.version) {
        out.version = *line->v;
        out.family = line->family;
        out.header_first = first;
      }
      ++out.good;
    } else {
      ++out.bad;
    }
  }
  return out;
}

}  // namespace qor_library::incoming
