// The whole album list builder on photos and record input as other devices
// could leave them: hand places, marks, shared persons, album states that
// name the rows of a first build, and condition rules. Rows come out in the
// final order with unique ids, each holding photos, all of them known;
// no-place groups hold photos no album took by date; a second run gives
// the same.
//
// Input: one byte of trip settings, a photo count, six bytes per photo,
// then operations of five bytes each.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "list_support.hpp"
#include "qor/album/list/album_list.hpp"
#include "qor/media/metadata/capture.hpp"

namespace {

using namespace qor_album::list;
using qor_record::ids::Hash32;

constexpr std::int64_t kJuly1 = 1'688'169'600'000;  // 2023-07-01 00:00 UTC
constexpr std::int64_t kHour = 3'600'000;

// Aborting makes a broken property end the run as a crash, which is how the fuzzer learns of it,
// also in builds where assert does nothing.
void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the input byte by byte and gives 0 once it has run out, so a short input still fills
// in the settings and the photos. The operations ask more() first instead.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool more(std::size_t n) const { return in_.size() >= n; }
  std::uint8_t byte() {
    if (in_.empty()) return 0;
    const auto b = in_.front();
    in_ = in_.subspan(1);
    return b;
  }

 private:
  std::span<const std::uint8_t> in_;
};

qor_record::ids::DeviceId device(std::uint8_t n) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(n);
  return d;
}

// Compares the rows, the no-place groups and the nearby ids; the remaining fields of Built are
// left out of the comparison.
void same(const Built& a, const Built& b) {
  check(a.rows == b.rows && a.no_place == b.no_place && a.nearby_trips == b.nearby_trips);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in({data, size});
  qor_album::rules::TripSettings settings;
  // Bit 0 turns splitting on, bits 1 to 3 give long_days 1 to 8 and bit 4 gives min_days 1 or 2.
  // The byte 21 (binary 10101) means split on, 3 long days and 2 minimum days.
  const auto s = in.byte();
  settings.split.enabled = s & 1;
  settings.split.long_days = 1 + (s >> 1 & 7);
  settings.rules.min_days = 1 + (s >> 4 & 1);

  std::vector<qor_library::index::PhotoRow> photos(std::min<std::size_t>(in.byte(), 48));
  for (std::size_t k = 0; k < photos.size(); ++k) {
    auto& r = photos[k];
    // With at most 48 photos the index fits one byte, so no two photos share a hash and the checks
    // below can go by hash.
    r.hash.bytes[0] = static_cast<std::uint8_t>(k);
    const auto flags = in.byte(), town = in.byte(), when = in.byte(), hour = in.byte();
    const auto who = in.byte(), cam = in.byte();
    // The time moves in six-hour steps from 16 days before 1 July to almost 48 days after it, plus
    // up to 255 minutes. With when 68 and hour 30 the photo is taken on 2 July at 00:30 UTC.
    if (flags & 1) r.capture_ms = kJuly1 + (when - 64) * 6 * kHour + hour * 60'000;
    if (flags & 2) {
      const auto& t = qor_album::list::test::kTowns[town % 4];
      r.lat_e7 = static_cast<std::int64_t>(t.lat * 1e7) + (town >> 2) * 1000;
      r.lon_e7 = static_cast<std::int64_t>(t.lng * 1e7);
    }
    if (flags & 4) r.capture_source = qor_media::metadata::source::intake;
    if (flags & 8) r.media = qor_library::index::photo_media::kVideo;
    // Gives offsets from -720 to 690 minutes in half-hour steps.
    if (flags & 16) r.capture_offset_min = (hour % 48 - 24) * 30;
    if (!(flags & 32)) r.person = qor_album::list::test::person(who % 4);
    if (!(flags & 64)) r.source_device = device(cam % 4);
  }
  const qor_album::list::test::Towns geo;
  const qor_album::list::test::FixedZone zone(60);
  const std::unordered_set<Hash32> ready{photos.empty() ? Hash32{} : photos.front().hash};
  // A first build without hand input yields the real trip ids, so that the operations can aim at
  // rows that exist. The two fixed ids keep the list from being empty, which the remainders by
  // ids.size() rely on.
  const auto plain = albums(photos, {}, settings, geo, zone, ready);
  std::vector<std::string> ids{"alb:hand:x", "alb:rule-trips:none"};
  for (const auto& r : plain.rows) ids.push_back(r.id);

  HandInput hand;
  while (in.more(5)) {
    const auto op = in.byte(), a = in.byte(), b = in.byte(), c = in.byte(), d = in.byte();
    const auto& id = ids[a % ids.size()];
    const Hash32 photo = photos.empty() ? Hash32{} : photos[b % photos.size()].hash;
    const auto time = static_cast<std::uint64_t>(kJuly1 + (c - 64) * 6 * kHour);
    // Photos get the person numbers 0 to 3, so number 4 tries a person who was given no photo.
    const auto who = qor_album::list::test::person(d % 5);
    using qor_record::body::HandPlace;
    using qor_record::body::TripTarget;
    switch (op % 10) {
      case 0: hand.places.emplace_back(photo, HandPlace{HandPlace::Album{id}}); break;
      case 1: hand.places.emplace_back(photo, HandPlace{HandPlace::Point{c * 1'000'000, d}}); break;
      case 2: hand.places.emplace_back(photo, HandPlace{HandPlace::Clear{}}); break;
      case 3:
        hand.marks.push_back({who,
                              d & 1 ? TripTarget{TripTarget::Album{id}}
                                    : TripTarget{TripTarget::Range{time, time + b * kHour}},
                              (d & 2) != 0});
        break;
      case 4: hand.shared.push_back(who); break;
      case 5: {
        auto& st = hand.albums[id];
        st.name = "n" + std::to_string(c);
        st.range = {time, time + b * 6 * kHour};
        break;
      }
      case 6: hand.albums[id].photos[photo] = (d & 1) != 0; break;
      case 7: {
        auto& st = hand.albums[id];
        // The target may be the album itself, and several operations can build chains or circles
        // of merges.
        if (d & 1) st.merged_into = ids[b % ids.size()];
        if (d & 2) st.splits.emplace_back(ids[b % ids.size()] + (d & 4 ? "s" : ""), time);
        st.deleted = (d & 8) != 0;
        st.created = (d & 16) != 0;
        break;
      }
      default: {
        qor_album::rule_json::AdvancedRule rule;
        // The running number keeps rule ids apart; two rules with one id would both yield the row
        // id "alb:{rule id}:all".
        rule.id = "rule-" + std::to_string(hand.rules.size());
        if (b & 1) rule.settings.months = {static_cast<std::uint32_t>(1 + c % 12)};
        if (b & 2) rule.settings.places = {d & 1 ? "paris" : "france"};
        if (b & 4) rule.settings.people = qor_album::rules::People::just({who.text()});
        if (b & 8) rule.settings.date_from = "2023-07-0" + std::to_string(1 + c % 9);
        rule.enabled = (b & 16) == 0;
        hand.rules.push_back(rule);
        break;
      }
    }
  }

  const auto built = albums(photos, hand, settings, geo, zone, ready);
  // The same arguments must give the same list, so nothing may hang on state kept between calls.
  same(built, albums(photos, hand, settings, geo, zone, ready));

  // Must follow the builder's own test for a timed photo: a capture time that is present and above
  // zero.
  std::set<Hash32> timed;
  for (const auto& p : photos) {
    if (p.capture_ms && *p.capture_ms > 0) timed.insert(p.hash);
  }
  std::set<std::string> seen;
  for (std::size_t k = 0; k < built.rows.size(); ++k) {
    const auto& r = built.rows[k];
    check(seen.insert(r.id).second);
    check(!r.photos.empty());
    for (const auto& [hash, estimated] : r.photos) check(timed.contains(hash));
    if (k > 0) {
      const auto& before = built.rows[k - 1];
      // Newest start first, equal starts by rising id. Both comparisons are strict, so two rows
      // with equal start and id fail too.
      check(before.start_ms > r.start_ms || (before.start_ms == r.start_ms && before.id < r.id));
    }
  }
  for (const auto& id : built.nearby_trips) check(seen.contains(id));
  for (const auto& g : built.no_place) {
    check(!g.hashes.empty());
    // A from_ms of 0 marks a group of untimed photos, since a timed group starts at a capture time
    // above zero.
    for (const auto& h : g.hashes) check(g.from_ms == 0 ? !timed.contains(h) : timed.contains(h));
  }
  return 0;
}
