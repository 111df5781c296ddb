// GET /api/v1/media/{hash}/{variant}: previews through the gates, and the
// original whole or by range.

#include <chrono>
#include <fstream>
#include <iterator>
#include <variant>

#include "qor/api/ranges/original.hpp"
#include "qor/api/ranges/preview_gate.hpp"
#include "qor/api/ranges/range.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/async/blocking.hpp"
#include "request_note.hpp"

namespace qor_api::routes_photos {
namespace {

using Steady = std::chrono::steady_clock;

// Outcomes of a read that are not failures. preview() needs them apart: NoPreviewFile lets a
// Viewer go on to fetch the file, while DeletedHere ends in the not-found answer.
struct DeletedHere {};
struct NoPreviewFile {};
using PreviewRead = std::variant<std::string, DeletedHere, NoPreviewFile>;

// The reason detail tells a client that the preview is what is lacking, since the same not-found
// kind also answers an unknown variant or photo.
ApiError no_preview() {
  return ApiError::not_found("no preview").with_details({{"reason", "no_preview"}});
}

// On the blocking pool, while the gate's permit is held.
std::expected<PreviewRead, ApiError> read_preview(const Library& library,
                                                  const qor_record::ids::Hash32& hash,
                                                  std::uint32_t px) {
  // State 4 ends the read before the preview file is looked up, so such a photo gets the
  // no_preview answer even if a file is still on disk. A Viewer skips the check and goes by the
  // file alone.
  if (!library.viewer()) {
    auto state = library.photo_state(hash);
    if (!state) return std::unexpected(ApiError::from(state.error()));
    if (*state == std::uint8_t{4}) return DeletedHere{};
  }
  auto path = library.preview_file(hash, px);
  if (!path) return NoPreviewFile{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(ApiError::internal("the preview could not be read"));
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(ApiError::internal("the preview could not be read"));
  return bytes;
}

// A whole file read on the blocking pool.
asio::awaitable<std::expected<std::string, ApiError>> read_whole(std::filesystem::path path) {
  auto read = [path = std::move(path)]() -> std::expected<std::string, ApiError> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(ApiError::internal("the preview could not be read"));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(ApiError::internal("the preview could not be read"));
    return bytes;
  };
  // Two layers of result: the outer one reports a failure of run_blocking, the inner one is the
  // read's own. The last line hands the inner one on, error or bytes.
  auto r = co_await qor_async::run_blocking(std::move(read));
  if (!r) co_return std::unexpected(ApiError::internal(r.error().message()));
  co_return std::move(*r);
}

// Takes a permit of the gate for this size, reads on the blocking pool, gives the permit back, and
// only then looks at the result. A Viewer without the file fetches it through the host and joins
// the common path that builds the response.
asio::awaitable<Answer> preview(std::shared_ptr<PhotoHost> host, Library library,
                                qor_record::ids::Hash32 hash, std::uint32_t px,
                                std::shared_ptr<request_log::Note> note, RouteSeams seams) {
  // Asked now because library is moved into the read closure below.
  const bool viewer = library.viewer();
  const auto asked = Steady::now();
  auto permit = co_await ranges::gates().for_size(px).acquire();
  if (!permit) co_return std::unexpected(ApiError::internal("the preview reads are closed"));
  // The wait covers the permit alone. The read time starts after it and includes any time the
  // closure waits for a pool thread, but not a Viewer's later fetch.
  request_log::Note::set_micros(note->wait, Steady::now() - asked);
  const auto started = Steady::now();
  auto read = [library = std::move(library), hash, px, seams] {
    if (seams.in_blocking_read) seams.in_blocking_read();
    return read_preview(library, hash, px);
  };
  auto r = co_await qor_async::run_blocking(std::move(read));
  request_log::Note::set_micros(note->read, Steady::now() - started);
  // Released before the result is examined, so the error returns below also leave without the
  // permit.
  permit->release();
  if (!r) co_return std::unexpected(ApiError::internal(r.error().message()));
  if (!*r) co_return std::unexpected(r->error());
  // The first star unwraps the pool's result and the second the read's, leaving the variant. The
  // pointer is null for both marker types.
  auto* bytes = std::get_if<std::string>(&**r);
  std::string fetched;
  if (!bytes) {
    if (!viewer || !std::holds_alternative<NoPreviewFile>(**r))
      co_return std::unexpected(no_preview());
    // A Viewer fetches what it lacks, holding no read permit meanwhile.
    auto path = co_await host->viewer_open_preview(hash, px);
    if (!path) co_return std::unexpected(path.error());
    auto whole = co_await read_whole(std::move(*path));
    if (!whole) co_return std::unexpected(whole.error());
    fetched = std::move(*whole);
    // Both paths now meet with bytes pointing at a string in this coroutine's frame, which
    // outlives the response being built.
    bytes = &fetched;
  }
  http::Response res;
  res.headers.add("Content-Type", "image/jpeg");
  res = ranges::no_store(std::move(res));
  // The tag is made from the photo's hash alone, so the 320 and 1600 previews of one photo share
  // it and only their URLs differ.
  res.headers.add("ETag", ranges::etag_of(hash.text()));
  res.body = std::move(*bytes);
  co_return res;
}

// Looks the photo up on the blocking pool, settles on a path, and leaves the range handling to
// original_response.
asio::awaitable<Answer> original(std::shared_ptr<PhotoHost> host, Library library,
                                 qor_record::ids::Hash32 hash, std::optional<std::string> range) {
  auto look = [library, hash] { return library.photo(hash); };
  auto details = co_await qor_async::run_blocking(std::move(look));
  if (!details) co_return std::unexpected(ApiError::internal(details.error().message()));
  if (!*details) co_return std::unexpected(ApiError::from(details->error()));
  // The third layer: the lookup worked but holds no photo. The reference below points into
  // details, which must therefore stay in place until the end.
  if (!**details) co_return std::unexpected(ApiError::not_found("no such photo"));
  const auto& d = ***details;
  std::filesystem::path path;
  // A path in the details wins for a Viewer too, so the fetch happens only when there is none.
  if (d.path) {
    path = *d.path;
  } else if (library.viewer()) {
    // Fetched whole into the cache, then served like a local file.
    auto fetched = co_await host->viewer_open_original(hash);
    if (!fetched) co_return std::unexpected(fetched.error());
    path = std::move(*fetched);
  } else {
    co_return std::unexpected(ApiError::not_reachable("not on this computer"));
  }
  // Size and format come from the photo's row, not from the file at path. The format follows the
  // original name, so a cached file's own name has no effect.
  ranges::OriginalFile file{std::move(path), d.row.size, format_of(d.row.original_name),
                            hash.text()};
  co_return co_await ranges::original_response(std::move(file), std::move(range));
}

}  // namespace

void add_media_route(server::Router& router, HostOf host_of, RouteSeams seams) {
  // Shared so that copies of the handler use one HostOf.
  auto hosts = std::make_shared<HostOf>(std::move(host_of));
  auto get_media = [hosts, seams](const server::AppState& state,
                                  http::Request& req) -> asio::awaitable<Answer> {
    auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(ApiError::internal("the engine state is not ready"));
    auto library = host->library();
    if (!library) co_return std::unexpected(library.error());
    auto hash = qor_record::ids::Hash32::from_str(req.param("hash").value_or(""));
    if (!hash) co_return std::unexpected(ApiError::bad_request("bad hash"));
    const auto variant = req.param("variant").value_or("");
    // The match is exact: preview-320 gives 320, while preview-640 falls through to the not-found
    // answer. The hash was parsed earlier, so a bad hash is reported first even with an unknown
    // variant.
    if (variant == "preview-320" || variant == "preview-1600") {
      const std::uint32_t px = variant == "preview-320" ? 320 : 1600;
      co_return co_await preview(host, std::move(*library), *hash, px, note_of(req), seams);
    }
    if (variant != "original") {
      co_return std::unexpected(ApiError::not_found("no such media variant"));
    }
    std::optional<std::string> range;
    // Copied into a string the coroutine owns. Without the header, range stays empty.
    if (auto v = req.headers.get("Range")) range = std::string(*v);
    co_return co_await original(host, std::move(*library), *hash, std::move(range));
  };
  router.route("/api/v1/media/{hash}/{variant}", {{"GET", get_media}});
}

}  // namespace qor_api::routes_photos
