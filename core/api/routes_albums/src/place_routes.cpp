/*
 * Serves the no-place screen with one read that turns an album set into JSON and two edits that
 * hand the request's body and key to the album host. The read builds its groups and trips from a
 * single set, so both describe the same albums. Each edit reads the body, then the key, runs the
 * host's call through run_blocking, and ends in the same mapping of the result to an answer.
 */
#include "place_routes.hpp"

#include "qor/api/http/body.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/async/blocking.hpp"

namespace qor_api::routes_albums::places {
namespace {

using nlohmann::json;
using server::Answer;

// The pointer goes into set.rows, so it holds only while the caller keeps the set. An id with no
// row gives null, and both callers then leave that trip out.
const AlbumRow* exact(const AlbumSet& set, const std::string& id) {
  for (const auto& row : set.rows)
    if (row.id == id) return &row;
  return nullptr;
}

json group_json(const AlbumSet& set, const qor_album::rows::NoPlaceGroup& g) {
  json hashes = json::array();
  for (const auto& h : g.hashes) hashes.push_back(h.text());
  json out = {{"device_id", g.device ? json(g.device->text()) : json(nullptr)},
              {"from_date", g.from_date},
              {"hashes", std::move(hashes)},
              {"person_id", g.person.text()},
              {"reason", g.reason},
              {"to_date", g.to_date}};
  // A group whose album has no row in this set goes out without a question rather than failing the
  // answer.
  if (const AlbumRow* trip = g.album ? exact(set, *g.album) : nullptr)
    out["question"] = {{"album_id", trip->id},
                       {"album_name", trip->name},
                       {"end_date", trip->end_date},
                       {"kind", "on_this_trip"},
                       {"start_date", trip->start_date}};
  return out;
}

json trip_json(const AlbumRow& row) {
  return {{"album_id", row.id}, {"cover", row.cover.text()},        {"end_date", row.end_date},
          {"name", row.name},   {"photo_count", row.photos.size()}, {"start_date", row.start_date}};
}

// The edit's answer, its refusal, or the blocking task's end.
Answer answer_of(std::expected<std::expected<json, ApiError>, qor_async::Error> done) {
  // The outer result has to be checked first, since the inner one exists only when the task ran to
  // its end.
  if (!done) return std::unexpected(answers::stopped(done.error()));
  if (!*done) return std::unexpected(done->error());
  return answers::plain(**done);
}

}  // namespace

json no_place_json(const AlbumSet& set) {
  json groups = json::array();
  std::uint64_t total = 0;
  for (const auto& g : set.no_place) {
    groups.push_back(group_json(set, g));
    // Groups of 3 and 2 hashes give 5; a hash that stood in two groups would count twice.
    total += g.hashes.size();
  }
  json trips = json::array();
  for (const auto& id : set.nearby_trips)
    if (const AlbumRow* row = exact(set, id)) trips.push_back(trip_json(*row));
  json out = {{"groups", std::move(groups)}, {"nearby_trips", std::move(trips)}, {"total", total}};
  if (set.arriving) out["arriving"] = true;
  return out;
}

asio::awaitable<Answer> get_no_place(const std::shared_ptr<AlbumHost>& host, http::Request&) {
  auto set = co_await album_set(host);
  if (!set) co_return std::unexpected(set.error());
  co_return answers::plain(no_place_json(**set));
}

asio::awaitable<Answer> post_no_place_assign(const std::shared_ptr<AlbumHost>& host,
                                             http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  auto key = answers::required_key(req.headers);
  if (!key) co_return std::unexpected(key.error());
  auto doc = std::make_shared<const json>(std::move(*body));
  // The task holds its own share of the host and the body, so both stay alive for as long as it
  // runs.
  auto change = [host, doc, k = *key] { return host->assign_place(k, *doc); };
  co_return answer_of(co_await qor_async::run_blocking(std::move(change)));
}

asio::awaitable<Answer> post_on_this_trip(const std::shared_ptr<AlbumHost>& host,
                                          http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  // A request without the header goes on with an empty key; only an error from the helper stops it
  // here.
  auto key = server::idempotency_key(req.headers);
  if (!key) co_return std::unexpected(key.error());
  auto doc = std::make_shared<const json>(std::move(*body));
  auto change = [host, doc, k = *key] { return host->on_this_trip(k, *doc); };
  co_return answer_of(co_await qor_async::run_blocking(std::move(change)));
}

}  // namespace qor_api::routes_albums::places
