#pragma once
// A Viewer's node, library and engine state played from a script: Photo
// homes whose exchanges, catalogue passes and kept albums end as the test
// says, and a record of what a round or the role loop asked of them.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/roles/viewer/viewer_round.hpp"

namespace scripted_viewer {

using namespace qor_roles::viewer;

inline DeviceId home_id(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

inline Hash32 photo_hash(std::uint8_t fill) {
  Hash32 h;
  h.bytes.fill(fill);
  return h;
}

inline PullError unreachable() { return PullError::net(qor_net::error::NetError::no_address()); }

inline PullReport complete_report() {
  PullReport r;
  r.catalogue_added = 2;
  r.complete = true;
  return r;
}

struct HomeScript {
  DeviceId id;
  std::string name;
  std::optional<Role> role = Role::photo_home;
  // The first exchange of each round fails with this.
  std::optional<PullError> sync_error;
  // The first exchange brings `role_after` (none: the home was removed).
  bool role_changes = false;
  std::optional<Role> role_after;
  std::expected<std::uint64_t, PullError> freed = 0;
  std::optional<PullError> dial_error;
  // Reports each pass hears before it ends.
  std::vector<PullReport> progress;
  // The ends of the passes in turn; the last one repeats.
  std::vector<std::expected<PullReport, PullError>> passes = {complete_report()};
  // The kept-albums step's end, and what it leaves in the live state.
  std::expected<bool, PullError> kept = true;
  std::function<void(Live&)> kept_leaves;

  std::size_t dialled = 0;
};

// What the scripted node and library hold, and what was asked of them.
struct World {
  DeviceId me = home_id(0x33);
  std::optional<Role> my_role = Role::viewer;
  std::vector<HomeScript> homes;
  bool gone = false;
  std::uint64_t lacking = 0;
  std::vector<Hash32> kept_photos;
  std::set<Hash32> fetch_fails;
  std::optional<CacheCut> cut = CacheCut{};
  // Runs at every exchange, after the script's own effect.
  std::function<void(const DeviceId&)> on_sync;

  int rounds_alive = 0;
  std::vector<DeviceId> syncs;
  std::vector<DeviceId> dials;
  std::vector<bool> asks;
  int kept_steps = 0;
  std::vector<Hash32> fetched;
  int cuts = 0;
  int saves = 0;

  HomeScript* home(const DeviceId& id) {
    for (auto& h : homes) {
      if (h.id == id) return &h;
    }
    return nullptr;
  }
};

class ScriptedPull final : public CataloguePull {
 public:
  ScriptedPull(std::shared_ptr<World> world, std::vector<PullReport> progress,
               std::expected<PullReport, PullError> end)
      : world_(std::move(world)), progress_(std::move(progress)), end_(std::move(end)) {}
  qor_async::asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress, bool ask_previews) override {
    world_->asks.push_back(ask_previews);
    for (const auto& r : progress_) (*progress)(r);
    co_return end_;
  }

 private:
  std::shared_ptr<World> world_;
  std::vector<PullReport> progress_;
  std::expected<PullReport, PullError> end_;
};

class ScriptedRound final : public ViewerRound {
 public:
  ScriptedRound(std::shared_ptr<World> world, ViewerLive live)
      : w_(std::move(world)), live_(std::move(live)) {
    ++w_->rounds_alive;
  }
  ~ScriptedRound() override { --w_->rounds_alive; }

  DeviceId device() const override { return w_->me; }
  std::optional<Role> role_of(const DeviceId& d) const override {
    if (d == w_->me) return w_->my_role;
    const auto* h = w_->home(d);
    return h == nullptr ? std::nullopt : h->role;
  }
  std::vector<std::pair<DeviceId, std::string>> photo_homes() const override {
    std::vector<std::pair<DeviceId, std::string>> out;
    for (const auto& h : w_->homes) {
      if (h.role == Role::photo_home) out.emplace_back(h.id, h.name);
    }
    return out;
  }
  qor_async::asio::awaitable<std::expected<void, PullError>> sync_record_with(
      const DeviceId& d) override {
    w_->syncs.push_back(d);
    auto* h = w_->home(d);
    std::expected<void, PullError> out;
    if (h->sync_error) {
      out = std::unexpected(*h->sync_error);
    } else if (h->role_changes) {
      h->role = h->role_after;
    }
    if (w_->on_sync) w_->on_sync(d);
    co_return out;
  }
  qor_async::asio::awaitable<std::expected<std::uint64_t, PullError>> free_carried(
      const DeviceId& d) override {
    co_return w_->home(d)->freed;
  }
  qor_async::asio::awaitable<std::uint64_t> lacking_previews() override { co_return w_->lacking; }
  qor_async::asio::awaitable<std::expected<std::unique_ptr<CataloguePull>, PullError>> dial(
      const DeviceId& d) override {
    using Out = std::expected<std::unique_ptr<CataloguePull>, PullError>;
    w_->dials.push_back(d);
    auto* h = w_->home(d);
    if (h->dial_error) co_return Out(std::unexpect, *h->dial_error);
    const std::size_t pass = std::min(h->dialled++, h->passes.size() - 1);
    co_return Out(std::make_unique<ScriptedPull>(w_, h->progress, h->passes[pass]));
  }
  qor_async::asio::awaitable<std::expected<bool, PullError>> kept_albums(
      const DeviceId& d, std::shared_ptr<ViewerEngine>) override {
    ++w_->kept_steps;
    const auto* h = w_->home(d);
    if (h->kept_leaves) live_.set(h->kept_leaves);
    co_return h->kept;
  }
  qor_async::asio::awaitable<std::vector<Hash32>> kept_to_fetch() override {
    co_return w_->kept_photos;
  }
  qor_async::asio::awaitable<std::expected<void, OnDemandError>> fetch_original(
      const Hash32& hash) override {
    w_->fetched.push_back(hash);
    if (w_->fetch_fails.contains(hash)) co_return std::unexpected(OnDemandError::not_reachable());
    co_return std::expected<void, OnDemandError>{};
  }
  qor_async::asio::awaitable<std::optional<CacheCut>> cut_cache() override {
    ++w_->cuts;
    co_return w_->cut;
  }
  void save_addresses() override { ++w_->saves; }

 private:
  std::shared_ptr<World> w_;
  ViewerLive live_;
};

// The engine state while it exists.
class CountingEngine final : public ViewerEngine {
 public:
  void photos_arrived() override { ++arrived; }
  std::expected<std::optional<qor_roles::viewer_kept::KeptRound>, qor_api::errors::ApiError>
  viewer_kept_plan() override {
    return std::nullopt;
  }
  int arrived = 0;
};

}  // namespace scripted_viewer
