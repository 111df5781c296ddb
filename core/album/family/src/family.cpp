/*
 * Turns the photos of several persons into shared trips, in numbered steps that build on each
 * other. Each person's positioned photos become a journey, each trip of a journey becomes a
 * member, and members of different persons are linked by time and place, so that a linked group is
 * one family trip. Photos the journeys placed on trips are assigned first, because the rules for
 * the remaining photos lean on them; those rules are tried in a fixed order and the first that
 * fits ends the search. Members and trips refer to each other by index, so a list needs its final
 * order before its indexes are stored.
 */
#include "qor/album/family/family.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "qor/album/family/links.hpp"

namespace qor_album::family {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// This limit and the next are inclusive: exactly six hours still joins two trips, and a photo
// exactly two hours away is still near.
constexpr std::int64_t kJoinGapMs = 21'600'000;  // trips on following days still meet
constexpr std::int64_t kNearMs = 7'200'000;      // a near photo of the same camera

// Rounds towards minus infinity, where C++ division rounds towards zero: floor_div(-1, kDayMs) is
// -1, so a time just before 1970 falls on day -1 and not on day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// A sum that would overflow stays at the end of the range. The second sweep needs this for a trip
// ending near the largest time: a wrapped reach would be negative and break off the sweep at once.
std::int64_t add_capped(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return sum;
}

// |a − b| without overflow, for any two times.
std::uint64_t gap(std::int64_t a, std::int64_t b) {
  // Larger minus smaller, as unsigned values, gives the true distance even between the smallest
  // and the largest time, where a signed difference would overflow.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// A photo that some journey kept: its time and position there.
struct Positioned {
  std::int64_t t = 0;
  double lat = 0, lng = 0;
};

// One trip of one person's journey.
struct Member {
  std::size_t person = 0;
  std::size_t trip = 0;
  // Points into the result's map of journeys, whose nodes keep their address as the map grows; the
  // entry must stay there as long as the member is used.
  const journey::Journey* journey = nullptr;
  std::int64_t start = 0, end = 0;
  std::int64_t first_day = 0, last_day = 0;
  std::uint8_t ended = 0;

  const journey::Trip& of() const { return journey->trips[trip]; }
};

// The journey photos of one place whose time lies in [from, to]: the
// place's photo indexes ascend, and so do their times.
template <typename F>
void photos_between(const journey::Journey& j, const journey::Place& place, std::int64_t from,
                    std::int64_t to, F&& each) {
  // The binary search relies on the ascending times. Both ends of the range are included, and a
  // range without photos makes no call.
  auto it = std::partition_point(place.photos.begin(), place.photos.end(),
                                 [&](std::size_t i) { return j.photos[i].t < from; });
  for (; it != place.photos.end() && j.photos[*it].t <= to; ++it) each(j.photos[*it]);
}

// The first and last solar day of a trip. A solar day depends on longitude, so the span is
// gathered from the trip's photos rather than from its start and end.
std::pair<std::int64_t, std::int64_t> day_span(const journey::Journey& j,
                                               const journey::Trip& trip) {
  std::optional<std::pair<std::int64_t, std::int64_t>> span;
  for (const auto p : trip.places) {
    if (p >= j.places.size()) continue;
    photos_between(j, j.places[p], trip.start, trip.end, [&](const journey::Photo& photo) {
      const auto day = journey::solar_day(photo.t, photo.lng);
      if (!span) {
        span = {day, day};
      } else {
        span->first = std::min(span->first, day);
        span->second = std::max(span->second, day);
      }
    });
  }
  if (span) return *span;
  // Without a photo there is no longitude to use, so the UTC days of start and end take their
  // place.
  return {floor_div(trip.start, kDayMs), floor_div(trip.end, kDayMs)};
}

// Joins two members of different persons that are close in time and have at least one pair of
// places within away_km. Two trips of one person are not joined here, but can still meet in one
// group through another person's trip. Both sweeps may bring the same pair; the second join then
// changes nothing.
void test_pair(const std::vector<Member>& members, std::size_t i, std::size_t j, double away_km,
               Links& links) {
  const auto& a = members[i];
  const auto& b = members[j];
  if (a.person == b.person) return;
  // Trips that share a solar day pass the time test however many hours lie between them; the
  // six-hour limit is for trips on separate days. One ending at 21:00 and one starting at 03:00
  // are exactly six hours apart and go on to the place test.
  const bool apart = a.last_day < b.first_day || b.last_day < a.first_day;
  if (apart) {
    // Journey times are positive, so the difference cannot overflow.
    const auto between = std::max(a.start, b.start) - std::min(a.end, b.end);
    if (between > kJoinGapMs) return;
  }
  const auto& pa = a.journey->places;
  const auto& pb = b.journey->places;
  for (const auto x : a.of().places) {
    for (const auto y : b.of().places) {
      if (x >= pa.size() || y >= pb.size()) continue;
      if (geo::distance_km(pa[x].lat, pa[x].lng, pb[y].lat, pb[y].lng) <= away_km) {
        links.join(i, j);
        return;
      }
    }
  }
}

// Finds the first trip (by index) of a journey whose [start, end] holds a
// time, without walking every trip: trips come nearly in time order, so a
// running maximum of ends and a trailing minimum of starts bound the search.
class TripAt {
 public:
  // Neither array ever falls from left to right, which is what lets at() search the first and stop
  // on the second. Only a reference to the trips is kept, so they must outlive this object.
  explicit TripAt(const std::vector<journey::Trip>& trips) : trips_(trips) {
    max_end_.resize(trips.size());
    min_start_.resize(trips.size());
    std::int64_t m = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < trips.size(); ++i) max_end_[i] = m = std::max(m, trips[i].end);
    m = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = trips.size(); i-- > 0;) min_start_[i] = m = std::min(m, trips[i].start);
  }
  std::optional<std::size_t> at(std::int64_t t) const {
    // All trips before i ended before t. With trips [1,5], [10,20], [8,9] and t = 8, max_end_ is
    // 5, 20, 20, so the walk begins at index 1; that trip starts too late, but min_start_ is still
    // 8 at index 2, and that trip is found.
    auto i = static_cast<std::size_t>(
        std::partition_point(max_end_.begin(), max_end_.end(), [&](auto e) { return e < t; }) -
        max_end_.begin());
    for (; i < trips_.size() && min_start_[i] <= t; ++i) {
      if (trips_[i].start <= t && t <= trips_[i].end) return i;
    }
    return std::nullopt;
  }

 private:
  const std::vector<journey::Trip>& trips_;
  std::vector<std::int64_t> max_end_, min_start_;
};

struct CameraEntry {
  std::int64_t t = 0;
  std::int64_t id = 0;
  double lat = 0, lng = 0;
};

}  // namespace

std::int64_t FamilyTrip::days() const {
  // Computed in 128 bits because the distance between extreme days can exceed 64 bits. Days 60 to
  // 64 give 5.
  const __int128 d = static_cast<__int128>(last_day) - first_day + 1;
  if (d < 1) return 1;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

FamilyTrips family_trips_opts(std::span<const FamilyPhoto> photos,
                              std::span<const OnThisTrip> marks, const geo::Geo& geo,
                              const journey::LocalMonth& local_month,
                              const qor_album::rules::TripRules& rules,
                              const std::optional<std::vector<std::size_t>>& people,
                              const FamilyOptions& options) {
  FamilyTrips out;

  // 1. Photos: the persons asked for; of a repeated id the later photo.
  std::set<std::size_t> wanted;
  if (people) wanted.insert(people->begin(), people->end());
  std::unordered_map<std::int64_t, std::size_t> by_id;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // The filter comes before the repeat check, so a photo of a person not asked for cannot
    // displace a wanted one with the same id.
    if (people && !wanted.contains(photos[i].person)) continue;
    by_id[photos[i].id] = i;
  }
  std::vector<const FamilyPhoto*> kept;
  kept.reserve(by_id.size());
  std::map<std::size_t, std::vector<const FamilyPhoto*>> per_person;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const auto it = by_id.find(photos[i].id);
    // Only the index that won its id passes, so each id is kept once. The stored pointers refer to
    // the caller's photos.
    if (it == by_id.end() || it->second != i) continue;
    kept.push_back(&photos[i]);
    per_person[photos[i].person].push_back(&photos[i]);
  }
  const auto time_of = [&](std::int64_t id) -> std::int64_t {
    const auto it = by_id.find(id);
    return it == by_id.end() ? 0 : photos[it->second].t;
  };

  // 2. Journeys.
  for (const auto& [person, list] : per_person) {
    std::vector<journey::RawPhoto> raw;
    for (const auto* p : list) {
      if (p->position) raw.push_back({p->id, p->t, p->position->lat, p->position->lng});
    }
    // A person whose photos all lack a position still gets a journey, built from an empty list.
    out.journeys.emplace(person, journey::build_journey_with(raw, geo, local_month, rules));
  }
  std::unordered_map<std::int64_t, Positioned> positioned;
  for (const auto& [person, j] : out.journeys) {
    // Ids are unique by now, so one map serves all persons. A photo its journey did not keep is
    // missing here, and that makes it a loose photo in step 9 even if it came with a position.
    for (const auto& p : j.photos) positioned[p.id] = {p.t, p.lat, p.lng};
  }

  // 3. Member trips.
  std::vector<Member> members;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> member_of;
  for (const auto& [person, j] : out.journeys) {
    for (std::size_t t = 0; t < j.trips.size(); ++t) {
      const auto& trip = j.trips[t];
      const auto [first, last] = day_span(j, trip);
      // Members are numbered by (person, trip), because the map visits persons in ascending order.
      member_of[{person, t}] = members.size();
      members.push_back({person, t, &j, trip.start, trip.end, first, last, trip.ended});
    }
  }
  const std::size_t n = members.size();

  // 4. Linking, through two sweeps that stop at the first trip out of reach.
  Links links(n);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(members[a].first_day, a) < std::pair(members[b].first_day, b);
  });
  // Finds pairs that share a solar day, even far more than six hours apart: one trip may end at
  // 01:00 and the other start at 23:00. First days ascend, so nothing after the break can share a
  // day with a.
  for (std::size_t x = 0; x < n; ++x) {
    const auto a = order[x];
    for (std::size_t y = x + 1; y < n; ++y) {
      const auto b = order[y];
      if (members[b].first_day > members[a].last_day) break;
      test_pair(members, a, b, rules.away_km, links);
    }
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(members[a].start, a) < std::pair(members[b].start, b);
  });
  // Finds pairs at most six hours apart, among them those on following days, which the first sweep
  // breaks off before reaching.
  for (std::size_t x = 0; x < n; ++x) {
    const auto a = order[x];
    const auto reach = add_capped(members[a].end, kJoinGapMs);
    for (std::size_t y = x + 1; y < n; ++y) {
      const auto b = order[y];
      if (members[b].start > reach) break;
      test_pair(members, a, b, rules.away_km, links);
    }
  }

  // 5. Family trips, by root, then by (start, first member).
  std::map<std::size_t, std::vector<std::size_t>> by_root;
  for (std::size_t i = 0; i < n; ++i) by_root[links.root(i)].push_back(i);
  std::vector<std::pair<FamilyTrip, std::vector<std::size_t>>> made;
  for (auto& [root, list] : by_root) {
    FamilyTrip trip;
    const Member& first = members[list.front()];
    trip.start = first.start;
    trip.end = first.end;
    trip.first_day = first.first_day;
    trip.last_day = first.last_day;
    trip.ended = first.ended;
    for (const auto m : list) {
      const auto& member = members[m];
      trip.people.push_back(member.person);
      trip.members.emplace_back(member.person, member.trip);
      trip.start = std::min(trip.start, member.start);
      trip.first_day = std::min(trip.first_day, member.first_day);
      trip.last_day = std::max(trip.last_day, member.last_day);
      // The member that ends last decides how the family trip ended; on equal ends the
      // lower-numbered member keeps its say.
      if (member.end > trip.end) {
        trip.end = member.end;
        trip.ended = member.ended;
      }
    }
    std::sort(trip.people.begin(), trip.people.end());
    trip.people.erase(std::unique(trip.people.begin(), trip.people.end()), trip.people.end());
    std::sort(trip.members.begin(), trip.members.end(), [&](const auto& a, const auto& b) {
      const auto& ma = members[member_of.at(a)];
      const auto& mb = members[member_of.at(b)];
      return std::tuple(ma.start, a.first, a.second) < std::tuple(mb.start, b.first, b.second);
    });
    made.emplace_back(std::move(trip), std::move(list));
  }
  std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.start, a.first.members.front()) <
           std::pair(b.first.start, b.first.members.front());
  });
  // Leads from a member to the position of its family trip in the result, so it can only be filled
  // after the sort above.
  std::vector<std::size_t> family_of(n);
  for (std::size_t f = 0; f < made.size(); ++f) {
    for (const auto m : made[f].second) family_of[m] = f;
    out.trips.push_back(std::move(made[f].first));
  }
  auto& trips = out.trips;

  // 6. Own photos: the photos of each member trip's places during it.
  std::map<std::int64_t, std::size_t> assigned;
  for (std::size_t m = 0; m < n; ++m) {
    const auto& member = members[m];
    const auto& j = *member.journey;
    for (const auto p : member.of().places) {
      if (p >= j.places.size()) continue;
      // Keyed by photo id, so a photo belongs to one trip at most; should two member trips hold
      // it, the later member's trip stays.
      photos_between(j, j.places[p], member.start, member.end,
                     [&](const journey::Photo& photo) { assigned[photo.id] = family_of[m]; });
    }
  }
  for (const auto& [id, f] : assigned) trips[f].photos.emplace_back(id, Why{Why::OwnPlace{}});

  // 7. Trip-day positions.
  std::vector<std::vector<std::pair<std::int64_t, double>>> day_positions(trips.size());
  if (options.by_day) {
    // Only own photos serve as reference here. Loose photos that join later are not fed back, so
    // one of them cannot draw in the next.
    for (const auto& [id, f] : assigned) {
      const auto& p = positioned.at(id);
      day_positions[f].emplace_back(p.t, p.lng);
    }
    for (auto& list : day_positions) std::sort(list.begin(), list.end());
  }

  // 8. Camera lists of positioned photos.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<CameraEntry>> cameras;
  for (const auto* p : kept) {
    const auto it = positioned.find(p->id);
    if (it == positioned.end()) continue;
    // Holds every photo of the camera that the journey kept, on a trip or not, so a loose photo
    // can also borrow a position from home.
    cameras[{p->person, p->source}].push_back(
        {it->second.t, p->id, it->second.lat, it->second.lng});
  }
  for (auto& [key, list] : cameras) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return std::pair(a.t, a.id) < std::pair(b.t, b.id);
    });
  }

  // What each mark points at: the family trip it overlaps most.
  std::map<std::size_t, std::vector<std::size_t>> marked_trips;
  for (const auto& mark : marks) {
    std::optional<std::size_t> best;
    __int128 best_overlap = -1;
    for (std::size_t f = 0; f < trips.size(); ++f) {
      // The limits of a mark can be any 64-bit values, hence 128 bits. A backwards mark gives a
      // negative overlap and picks nothing, a mark that just touches a trip gives 0 and counts,
      // and equal overlaps go to the earlier trip.
      const __int128 overlap = static_cast<__int128>(std::min(trips[f].end, mark.to)) -
                               std::max(trips[f].start, mark.from);
      if (overlap >= 0 && overlap > best_overlap) {
        best_overlap = overlap;
        best = f;
      }
    }
    if (best) marked_trips[mark.person].push_back(*best);
  }

  // The trips whose day span can hold a day, found without walking all.
  std::vector<std::size_t> by_first_day(trips.size());
  for (std::size_t f = 0; f < trips.size(); ++f) by_first_day[f] = f;
  std::stable_sort(by_first_day.begin(), by_first_day.end(), [&](std::size_t a, std::size_t b) {
    return trips[a].first_day < trips[b].first_day;
  });
  // The latest last day among this entry and those before it. The backward walk in 9.4 can stop
  // once this falls short, since no entry further down reaches later.
  std::vector<std::int64_t> max_last_day(trips.size());
  for (std::size_t i = 0; i < by_first_day.size(); ++i) {
    const auto last = trips[by_first_day[i]].last_day;
    max_last_day[i] = i == 0 ? last : std::max(max_last_day[i - 1], last);
  }
  std::map<std::size_t, TripAt> trip_at;
  for (const auto& [person, j] : out.journeys) trip_at.emplace(person, TripAt(j.trips));

  // 9. Photos without a usable position.
  std::vector<const FamilyPhoto*> loose;
  for (const auto* p : kept) {
    if (!positioned.contains(p->id)) loose.push_back(p);
  }
  // Fixes the order of estimated and left_over whatever order the photos came in.
  std::stable_sort(loose.begin(), loose.end(), [](const FamilyPhoto* a, const FamilyPhoto* b) {
    return std::pair(a->t, a->id) < std::pair(b->t, b->id);
  });
  for (const auto* p : loose) {
    const std::int64_t t = p->t;
    // No rule can place a photo without a positive time. Everything below relies on t being above
    // zero.
    if (t <= 0) {
      out.left_over.push_back(p->id);
      continue;
    }
    const auto camera = cameras.find({p->person, p->source});
    const std::vector<CameraEntry>* list = camera == cameras.end() ? nullptr : &camera->second;

    // 9.1 Near photo.
    if (list) {
      const auto k = std::partition_point(list->begin(), list->end(),
                                          [&](const CameraEntry& e) { return e.t < t; });
      const CameraEntry* best = nullptr;
      const auto consider = [&](const CameraEntry& e) {
        if (gap(e.t, t) > static_cast<std::uint64_t>(kNearMs)) return;
        if (!best ||
            std::tuple(gap(e.t, t), e.t, e.id) < std::tuple(gap(best->t, t), best->t, best->id))
          best = &e;
      };
      if (k != list->begin()) {
        // Photos can share the time before k, so this goes back to the first of them, which has
        // the smallest id. With (90, id 7), (90, id 9) and (110, id 3) around t = 100, ids 7 and 3
        // are compared; both are 10 away, the earlier time wins, and 7 is chosen.
        const auto before = std::prev(k)->t;
        consider(*std::partition_point(list->begin(), k,
                                       [&](const CameraEntry& e) { return e.t < before; }));
      }
      if (k != list->end()) consider(*k);
      if (best) {
        out.estimated.push_back({p->id, best->lat, best->lng, best->id});
        if (const auto a = assigned.find(best->id); a != assigned.end())
          trips[a->second].photos.emplace_back(p->id, Why{Why::NearPhoto{best->id}});
        // Reached even when the near photo is on no trip: the loose photo then has an estimated
        // position, joins nothing, and is neither left over nor offered to the later rules.
        continue;
      }
    }

    // 9.2 Own trip, when the camera took positioned photos during it.
    if (list) {
      if (const auto it = trip_at.find(p->person); it != trip_at.end()) {
        if (const auto trip = it->second.at(t)) {
          const auto& jt = out.journeys.at(p->person).trips[*trip];
          // The camera's first photo at or after the trip's start is during the trip, or none is.
          // In that case the photo goes on to the next rule.
          const auto e = std::partition_point(list->begin(), list->end(),
                                              [&](const CameraEntry& c) { return c.t < jt.start; });
          if (e != list->end() && e->t <= jt.end) {
            trips[family_of[member_of.at({p->person, *trip})]].photos.emplace_back(
                p->id, Why{Why::OwnTrip{}});
            continue;
          }
        }
      }
    }

    // 9.3 Marked.
    bool done = false;
    if (const auto it = marked_trips.find(p->person); it != marked_trips.end()) {
      for (const auto f : it->second) {
        // Tested against the trip's times and not the mark's, which only served to pick the trip.
        // With several marks, the first given whose trip holds t wins.
        if (trips[f].start <= t && t <= trips[f].end) {
          trips[f].photos.emplace_back(p->id, Why{Why::Marked{}});
          done = true;
          break;
        }
      }
    }
    if (done) continue;

    // 9.4 Trip days.
    if (options.by_day && !options.skip_ids.contains(p->id)) {
      const bool any = options.any_trip_people.contains(p->person);
      // A solar day lies within a day of the UTC day, whatever the longitude.
      const std::int64_t d = floor_div(t, kDayMs);
      // A coarse cut with one day to spare on each side; the exact solar day is tested below. For
      // d = 60 it keeps trips that begin by day 61 and last until day 59 or later.
      const auto end =
          std::partition_point(by_first_day.begin(), by_first_day.end(),
                               [&](std::size_t f) { return trips[f].first_day <= d + 1; });
      std::optional<std::pair<std::uint64_t, std::size_t>> best;
      for (auto i = static_cast<std::size_t>(end - by_first_day.begin()); i-- > 0;) {
        if (max_last_day[i] < d - 1) break;
        const auto f = by_first_day[i];
        const auto& trip = trips[f];
        const auto& days = day_positions[f];
        // Goes on instead of stopping, because an entry further down may last longer. A trip
        // without own photos has no longitude to lend and is passed over.
        if (trip.last_day < d - 1 || days.empty()) continue;
        if (!any && !std::binary_search(trip.people.begin(), trip.people.end(), p->person))
          continue;
        const auto k = static_cast<std::size_t>(
            std::partition_point(days.begin(), days.end(),
                                 [&](const auto& e) { return e.first < t; }) -
            days.begin());
        std::size_t at = 0;
        if (k == 0) {
          at = 0;
        } else if (k == days.size()) {
          at = k - 1;
        } else {
          // The trip's own photo nearest in time lends its longitude for the solar day; at equal
          // distance the earlier one does.
          at = gap(days[k].first, t) < gap(t, days[k - 1].first) ? k : k - 1;
        }
        const auto day = journey::solar_day(t, days[at].second);
        if (day < trip.first_day || day > trip.last_day) continue;
        // The trip with the nearest own photo wins, then the lower trip index. The walk runs by
        // falling first day and not by index, so ties must be settled by comparing.
        const std::pair candidate(gap(t, days[at].first), f);
        if (!best || candidate < *best) best = candidate;
      }
      if (best) {
        trips[best->second].photos.emplace_back(p->id, Why{Why::TripDays{}});
        continue;
      }
    }

    // 9.5 Left over.
    out.left_over.push_back(p->id);
  }

  // 10. Each trip's photos by (time, id).
  for (auto& trip : trips) {
    // Needed because the photos were added rule by rule: own photos by id, then the loose ones.
    std::stable_sort(trip.photos.begin(), trip.photos.end(), [&](const auto& a, const auto& b) {
      return std::pair(time_of(a.first), a.first) < std::pair(time_of(b.first), b.first);
    });
  }
  return out;
}

}  // namespace qor_album::family
