// Operation bodies as any page or script could send them, planned against
// one fixed context: edits or a 404/422, never a throw; every edit holds at
// most 1,000 photos and a range that does not run backwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/album/ops/album_ops.hpp"

namespace {

using qor_album::ops::AlbumRow;

std::vector<AlbumRow> fixed_rows() {
  std::vector<AlbumRow> rows(3);
  rows[0].id = "alb:hand:a";
  rows[0].start_ms = 100;
  rows[0].end_ms = 200;
  rows[1].id = "alb:hand:b";
  // The second row stays without facts, so merge_parts passes over it.
  rows[1].start_ms = -50;
  rows[1].end_ms = 60;
  rows[2].id = "alb:rule-trips:c";
  rows[2].start_ms = 10;
  rows[2].end_ms = 900;
  qor_album::rows::AlbumFacts facts;
  facts.cut = "places";
  facts.trip = 1;
  facts.place_runs = {{"p", "P", 110, 120, 1, 1}, {"q", "Q", 130, 190, 1, 2}};
  // Rows a and c both carry trip 1, so merge_parts sent to alb:hand:a gives one edit that merges
  // alb:rule-trips:c into it.
  rows[0].facts = facts;
  rows[2].facts = facts;
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<AlbumRow> rows = fixed_rows();
  static qor_record::state::State state = [] {
    qor_record::state::State s;
    // A merge sent to alb:hand:a that names alb:hand:b meets this slot on its first step and is
    // refused as would_loop.
    s.set("album/alb:hand:a/merged_into", qor_cbor::Value("alb:hand:b"), {});
    return s;
  }();
  auto body = nlohmann::json::parse(data, data + size, nullptr, false);
  if (body.is_discarded()) return 0;
  qor_album::ops::Cx cx;
  cx.rows = rows;
  cx.state = &state;
  // No entry is found for any hash, so a well-formed reference in undo or use_other ends in 404.
  cx.find_entry = [](const qor_record::ids::Hash32&) {
    return std::optional<qor_record::entry::Entry>{};
  };
  cx.new_album_id = []() -> std::expected<std::string, qor_api::errors::ApiError> {
    return "alb:split:new";
  };
  // A body starting with { (byte 123, odd) goes to the listed album, while one space before it
  // (32, even) sends it to the unlisted one.
  const std::string album = size > 0 && data[0] % 2 ? "alb:hand:a" : "alb:gone";
  auto r = qor_album::ops::plan(album, body, cx);
  if (!r) {
    if (r.error().status() != 404 && r.error().status() != 422) std::abort();
    return 0;
  }
  for (const auto& e : *r) {
    if (e.photos.size() > qor_album::ops::kMaxEditPhotos) std::abort();
    if (e.range.first > e.range.second) std::abort();
  }
  return 0;
}
