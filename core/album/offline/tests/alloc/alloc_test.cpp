// The place queries allocate nothing but the texts they return: callers ask
// them for every photo of a library. This program replaces operator new to
// count every allocation made while they answer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "qor/album/offline/offline.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qor_album::offline {
namespace {

// A returned text allocates only when it is longer than the string's own
// inline buffer.
std::size_t heap_texts(const std::string& s) { return s.size() > std::string().capacity() ? 1 : 0; }

TEST(PlaceQueryAllocations, OnlyReturnedTextsAllocate) {
  const auto geo = OfflineGeo::bundled();
  ASSERT_TRUE(geo.has_value()) << geo.error().display();
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> lat(-60, 70), lng(-180, 180), km(0, 200);
  struct Query {
    double lat, lng, km;
  };
  std::vector<Query> queries(10'000);
  for (auto& q : queries) q = {lat(random), lng(random), km(random)};
  // Europe, densely named, for a share of hits.
  for (std::size_t i = 0; i < queries.size(); i += 2) {
    queries[i].lat = 40 + queries[i].lat / 10;
    queries[i].lng /= 10;
  }

  std::size_t texts = 0;
  std::size_t answers = 0;
  allocations = 0;
  for (const auto& q : queries) {
    answers += geo->country_at(q.lat, q.lng).has_value();
    answers += geo->country_near(q.lat, q.lng).has_value();
    answers += geo->state_at(q.lat, q.lng).has_value();
  }
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_GT(answers, 5'000u);

  allocations = 0;
  for (const auto& q : queries) {
    if (auto c = geo->city_for(q.lat, q.lng, q.km)) {
      texts += heap_texts(c->name);
      if (auto r = geo->region(c->index)) texts += heap_texts(r->code) + heap_texts(r->name);
      if (auto of = geo->city_of(c->index)) texts += heap_texts(of->name);
    }
    if (auto t = geo->small_town_near(q.lat, q.lng, q.km)) texts += heap_texts(*t);
    if (auto k = geo->known_place_at(q.lat, q.lng)) texts += heap_texts(k->name);
  }
  EXPECT_EQ(allocations.load(), texts);
  EXPECT_GT(texts, 0u);
}

}  // namespace
}  // namespace qor_album::offline
