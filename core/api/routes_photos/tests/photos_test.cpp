// The photo routes served on 127.0.0.1 through every layer of the local
// API, over a real library in a temporary folder held by a real engine
// state. sqlite3 and jq read the same index and answers as outside checks.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "library_source.hpp"
#include "qor/api/interface/interface.hpp"
#include "qor/api/ranges/preview_gate.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/runtime.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "reads_fixture.hpp"

namespace {

using namespace library_test;
using namespace qor_api;
using nlohmann::json;
using tcp = asio::ip::tcp;

// One parsed HTTP answer. doc() parses the body anew on each call and returns it by value, so keep
// the result in a variable before holding references into it. message() expects the error shape
// {"error":{"message":...}} and throws when the body is not JSON.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  json doc() const { return json::parse(body); }
  std::string message() const { return doc()["error"]["message"]; }
};

// A running API server on a loopback port, together with the client that talks to it. The
// constructor returns with the serve task spawned, and the destructor takes the server down again,
// so one object covers one server's whole life. A second Served may run beside the first over the
// same engine, on its own port and with its own secrets.
class Served {
 public:
  Served(std::shared_ptr<qor_state::EngineState> engine, routes_photos::RouteSeams seams,
         routes_photos::HostOf hosts = routes_photos::engine_hosts()) {
    auto iface = interface::LocalInterface::open(rt_.executor());
    if (!iface) throw std::runtime_error(iface.error().message());
    // The port and secrets are kept here because both sides need them: the auth context below
    // checks requests against them, and get() and media() put them into the requests.
    port_ = iface->port();
    secrets_ = iface->secrets();
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = secrets_;
    cx->port = port_;
    server::Router r;
    routes_photos::add_routes(r, std::move(hosts), std::move(seams));
    r.fallback(server::fallback);
    // The engine state is the one part of the bound state that is filled in; the photo and media
    // routes exercised here get by without the rest. Layering goes on after binding, so a request
    // passes the outer layers before it reaches a route.
    auto api = server::layered(std::move(r).bind({engine, nullptr, nullptr, {}}), cx);
    task_ = rt_.spawn(server::serve(iface->take_listener(), std::move(api), cx, {}, stop_));
  }
  // The order matters: ask the server to stop, wait until its task has ended, then shut the
  // runtime down with five seconds of patience. Waiting comes first because the task runs on that
  // runtime. A read still held in a seam would keep a request open here, which is why TearDown
  // releases held reads before it destroys this object.
  ~Served() {
    stop_.request();
    if (task_.valid()) task_.wait_blocking();
    rt_.shutdown(std::chrono::seconds(5));
  }

  // A media address with this run's media token.
  std::string media(std::string_view path) const {
    return std::string(path) + "?mt=" + std::string(secrets_->media.expose());
  }

  // Sends one request on a fresh connection and blocks the calling thread until the server closes
  // it. Tests that need a request in flight therefore call it from a thread of their own. Each
  // line in extra must bring its own \r\n, since the blank line that ends the head follows it
  // directly.
  Reply get(std::string_view target, std::string_view extra = "") {
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string req = "GET " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + std::string(secrets_->api.expose()) +
                      "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
    asio::write(sock, asio::buffer(req));
    std::string raw;
    boost::system::error_code ec;
    // "Connection: close" makes the end of the stream the end of the answer, so the read runs
    // until end of file. That arrives as an error code, and taking it in ec keeps it from being
    // thrown.
    asio::read(sock, asio::dynamic_buffer(raw), ec);
    Reply r;
    // In "HTTP/1.1 206 ..." the version takes bytes 0 to 7 and a space byte 8, so the three digits
    // start at byte 9.
    r.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    return r;
  }

 private:
  // Declared first so that it is destroyed last, after the task handle and the shutdown signal
  // that belong to work running on it.
  qor_async::Runtime rt_{{.workers = 2}};
  std::uint16_t port_ = 0;
  std::shared_ptr<const secrets::Secrets> secrets_;
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
};

// A made-up hash with i in its first three bytes, highest byte first, and 0x22 in the rest. 999 is
// 0x03E7 and gives 00 03 E7 22 22 ..., so hashes sort in the same order as their numbers. Three
// bytes are needed because the largest list goes up to 100'000, which is 0x0186A0.
Hash32 numbered(int i) {
  Hash32 h;
  h.bytes.fill(0x22);
  h.bytes[0] = static_cast<std::uint8_t>(i >> 16);
  h.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  h.bytes[2] = static_cast<std::uint8_t>(i);
  return h;
}

// Runs the server over the library of ReadsTest and can stop or fail its blocking reads. A test
// sets hold_reads, waits on cv until reads_started shows how many reads have arrived, acts while
// they hang, then clears the flag and notifies.
class PhotoRoutesTest : public ReadsTest {
 protected:
  void SetUp() override {
    ReadsTest::SetUp();
    clock->set_wall_ms(1'790'000'000'000);
    qor_state::EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.app_data = dir.path() / "app";
    engine = qor_state::EngineState::create(std::move(c));
    engine->set_library(*lib);
    routes_photos::RouteSeams seams;
    // Runs inside a blocking read. It counts the read before it waits, so a test that sees the
    // count knows the read is under way. The throw comes after the wait, so a held read can also
    // be made to fail on release.
    seams.in_blocking_read = [this] {
      std::unique_lock lock(mu);
      ++reads_started;
      cv.notify_all();
      cv.wait(lock, [this] { return !hold_reads; });
      if (throw_in_read) throw std::runtime_error("the disk went away");
    };
    api = std::make_unique<Served>(engine, std::move(seams));
  }
  // Held reads are released first: a test that stopped early may have left hold_reads set, and the
  // server could not finish its requests while they hang. Then the server goes before the engine
  // it uses, and the engine before the library handle.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      hold_reads = false;
    }
    cv.notify_all();
    api.reset();
    engine.reset();
    lib.reset();
  }

  // jq's sorted compact form of the answer gives its bytes back.
  void expect_canonical(const Reply& r) {
    const auto in = dir.path() / "answer.json";
    qor_testkit::write_file(in, r.body);
    // -S sorts the keys, -c drops the white space and -j leaves out the newline jq would print
    // after the value. Equal bytes therefore mean the server wrote sorted keys with nothing
    // between the tokens.
    auto out = qor_testkit::run_command("/usr/bin/jq -S -c -j . '" + in.string() + "'");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, r.body);
  }

  // Runs one query in a separate process against the index file and returns its raw output:
  // columns joined by "|", a newline after each row. The SQL sits inside double quotes on a shell
  // command line, so it must not contain double quotes, dollar signs or backticks itself.
  std::string sqlite(const std::string& sql) {
    auto r = qor_testkit::run_command("/usr/bin/sqlite3 -readonly '" + paths.index.string() +
                                      "' \"" + sql + "\"");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::shared_ptr<qor_state::EngineState> engine;
  std::unique_ptr<Served> api;
  // Guards the counter and flags below, which the reading threads and the test thread share.
  // Change hold_reads under it and then notify cv, or a waiting read may sleep on.
  std::mutex mu;
  std::condition_variable cv;
  // Reads that have reached the seam since the test last set this to zero; held ones are included,
  // and it does not go down when a read ends.
  int reads_started = 0;
  bool hold_reads = false;
  bool throw_in_read = false;
};

// Copies the hashes out in page order, so the result stays valid when the page was a temporary.
std::vector<std::string> hashes_in(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["hash"]);
  return out;
}

// Builds 509 dated photos and one undated, 510 in all, and checks page sizes, order and the cursor
// chain. The total stays 510 whatever the page size. A limit is brought into 1 to 500, one that is
// not a number falls back to 100, and of two limits the first counts.
TEST_F(PhotoRoutesTest, PageSizesCursorsAndTheUndatedLast) {
  std::vector<ix::PhotoRow> rows;
  for (int i = 1; i <= 509; ++i) {
    auto row =
        photo_row(numbered(i), 1'600'000'000'000 + i * 1000, ix::photo_status::kHere, 100 + i);
    // The same local time for each row, 1'600'000'000 seconds after the epoch in UTC, while
    // capture_ms grows by a second per row. The order of the list thus rests on capture_ms alone.
    row.capture_local = "2020-09-13T12:26:40";
    rows.push_back(row);
  }
  // The undated photo has the highest hash of all, so it can come last only because a missing
  // capture time sorts as 0, not by its hash.
  rows.push_back(photo_row(numbered(999), std::nullopt));
  add_photos(rows);

  for (const auto& [target, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"/api/v1/photos", 100},
           {"/api/v1/photos?limit=0", 1},
           {"/api/v1/photos?limit=900", 500},
           {"/api/v1/photos?limit=ab", 100},
           {"/api/v1/photos?limit=5&limit=7", 5},
       }) {
    auto r = api->get(target);
    ASSERT_EQ(r.status, 200) << target << r.body;
    EXPECT_EQ(r.doc()["items"].size(), size) << target;
    EXPECT_EQ(r.doc()["total"], 510);
  }

  // sqlite3 reads the same totals and first page from the index file.
  auto first = api->get("/api/v1/photos");
  expect_canonical(first);
  EXPECT_EQ(sqlite("SELECT count(*), sum(size) FROM photos WHERE status = 1"),
            fmt::format("{}|{}\n", first.doc()["total"].get<std::uint64_t>(),
                        first.doc()["total_bytes"].get<std::uint64_t>()));
  std::string want;
  for (const auto& h : hashes_in(first.doc())) want += h + "\n";
  // The order the route has to keep, written out in SQL: newest first, a missing time as 0, ties
  // by descending hash. hex() prints capitals, hence lower() to match the text form of a hash.
  EXPECT_EQ(sqlite("SELECT lower(hex(hash)) FROM photos WHERE status = 1 ORDER BY "
                   "coalesce(capture_ms, 0) DESC, hash DESC LIMIT 100"),
            want);

  // Two full pages of 255: the second keeps a cursor, the third is empty.
  std::string cursor;
  std::vector<json> pages;
  // The first page holds rows 509 down to 255, the second 254 down to 1 plus the undated photo,
  // 255 each. A full page gets a cursor even when nothing follows it, so a client learns of the
  // end from the empty third page and its null cursor.
  for (int n = 0; n < 3; ++n) {
    auto r = api->get("/api/v1/photos?limit=255" + (n ? "&cursor=" + cursor : std::string()));
    ASSERT_EQ(r.status, 200) << r.body;
    pages.push_back(r.doc());
    // The null of the last page is skipped because assigning it to a string would throw.
    if (!r.doc()["next_cursor"].is_null()) cursor = r.doc()["next_cursor"];
  }
  EXPECT_EQ(pages[1]["items"].size(), 255u);
  EXPECT_TRUE(pages[1]["next_cursor"].is_string());
  EXPECT_TRUE(pages[2]["items"].empty());
  EXPECT_TRUE(pages[2]["next_cursor"].is_null());
  const auto& last = pages[1]["items"].back();
  EXPECT_EQ(last["hash"], numbered(999).text());
  EXPECT_TRUE(last["capture_ms"].is_null());
  EXPECT_EQ(last["date_unknown"], true);
  EXPECT_EQ(last["local_date"], "");
  EXPECT_EQ(pages[0]["items"][0]["local_date"], "2020-09-13");
  // The key is left out for a dated photo rather than sent as false.
  EXPECT_FALSE(pages[0]["items"][0].contains("date_unknown"));

  // A cursor that cannot be parsed is refused instead of being taken as the start of the list.
  auto bad = api->get("/api/v1/photos?cursor=12-zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "cursor");
}

// Photo 1 is the newer one, belongs to a person and has one file; photo 2 is older and has two
// files. Each filter can then be told apart by which of the two hashes comes back, and h1 + h2
// means that nothing was filtered out.
TEST_F(PhotoRoutesTest, FiltersAndTheirRefusals) {
  qor_record::ids::PersonId anna;
  anna.bytes.fill(3);
  auto a = photo_row(numbered(1), 1'600'000'000'000);
  a.person = anna;
  a.capture_local = "2020-09-13T12:00:00";
  auto b = photo_row(numbered(2), 1'500'000'000'000);
  b.capture_local = "2017-07-14T02:40:00";
  add_photos({a, b});
  add_file(numbered(1), "Anna/IMG_1.JPG");
  add_file(numbered(2), "Anna/IMG_2.JPG");
  // The second copy lies outside the library's own area and still makes photo 2 a duplicate.
  add_file(numbered(2), "Other/IMG_2.JPG", ix::file_state::kPresent, ix::file_area::kElsewhere);

  struct Case {
    std::string query;
    int status;
    // For status 200 the expected hashes joined in list order, empty for no match; for other
    // statuses the error message.
    std::string message_or_hashes;
  };
  const auto h1 = numbered(1).text(), h2 = numbered(2).text();
  qor_record::ids::SourceId camera;
  camera.bytes.fill(9);
  // Some rows that surprise: each person value is checked, so a bad second one refuses the query.
  // Dates are checked for shape, not against the calendar, so 2018-13-40 passes and 2018-1-01 does
  // not. Flags count just when spelled "true". A blank place name filters nothing, and broken
  // escapes or unknown names are ignored.
  for (const auto& c : std::vector<Case>{
           {"", 200, h1 + h2},
           {"person=" + anna.text(), 200, h1},
           {"person=" + anna.text() + "&person=px", 400, "bad person id"},
           {"device=d123", 400, "bad device id"},
           {"camera=s", 400, "bad camera id"},
           {"camera=" + camera.text(), 200, ""},
           {"from_date=2018-01-01", 200, h1},
           {"to_date=2018-01-01", 200, h2},
           {"from_date=2018-13-40", 200, h1},
           {"from_date=2018-1-01", 400, "the date is YYYY-MM-DD"},
           {"from_date=", 400, "the date is YYYY-MM-DD"},
           {"to_date=2018-01-01x", 400, "the date is YYYY-MM-DD"},
           {"duplicates=true", 200, h2},
           {"duplicates=TRUE", 200, h1 + h2},
           {"duplicates=1", 200, h1 + h2},
           {"missing=true", 200, ""},
           {"place_name=%20%20", 200, h1 + h2},
           {"place_name=" + std::string(101, 'x'), 400, "the name is too long"},
           {"album_name=" +
                [] {
                  std::string s;
                  // One hundred two-byte characters make 200 bytes and are accepted, while 101
                  // letters x are refused: the limit is 100 characters, not bytes.
                  for (int i = 0; i < 100; ++i) s += "%C3%A9";
                  return s;
                }(),
            200, ""},
           {"place=p1", 200, ""},
           {"a=%FF&&%&+=+", 200, h1 + h2},
       }) {
    auto r = api->get("/api/v1/photos?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message_or_hashes) << c.query;
      continue;
    }
    std::string got;
    for (const auto& h : hashes_in(r.doc())) got += h;
    EXPECT_EQ(got, c.message_or_hashes) << c.query;
    // The calendar and hash list read the same filters.
    auto hashes = api->get("/api/v1/photos/hashes?" + c.query);
    ASSERT_EQ(hashes.status, 200) << c.query;
    std::string listed;
    // The document needs a name here: doc() returns a temporary, and looping straight over one of
    // its members could leave the loop reading a destroyed object.
    const auto listed_doc = hashes.doc();
    for (const auto& h : listed_doc["hashes"]) listed += h.get<std::string>();
    EXPECT_EQ(listed, c.message_or_hashes) << c.query;
  }
}

// The falling capture times fix the list order, so items[0], [1] and [2] are photos 1, 2 and 3.
// Their different sizes, 40, 50 and 60, show which photo the byte counts come from.
TEST_F(PhotoRoutesTest, CopiesMissingOriginalsAndPreviews) {
  add_photos({photo_row(numbered(1), 3000, ix::photo_status::kHere, 40),
              photo_row(numbered(2), 2000, ix::photo_status::kHere, 50),
              photo_row(numbered(3), 1000, ix::photo_status::kHere, 60)});
  add_file(numbered(1), "Anna/a.jpg");
  add_file(numbered(1), "Anna/b.jpg");
  add_file(numbered(1), "Other/c.jpg", ix::file_state::kPresent, ix::file_area::kElsewhere);
  add_file(numbered(2), "Anna/d.jpg");
  add_file(numbered(3), "Anna/e.jpg");
  add_preview(numbered(2), 320);
  add_preview(numbered(2), 1600);
  add_preview(numbered(3), 320);

  auto all = api->get("/api/v1/photos").doc();
  EXPECT_EQ(all["items"][1]["local"], json({"preview_320", "preview_1600", "original"}));
  // One preview of two is not enough to show a photo that is here.
  EXPECT_EQ(all["items"][2]["local"], json({"original"}));
  // Copy counts belong to the duplicates view; a plain list carries neither the sums nor a
  // file_count per item.
  EXPECT_FALSE(all.contains("extra_files"));
  EXPECT_FALSE(all["items"][0].contains("file_count"));

  auto dup = api->get("/api/v1/photos?duplicates=true&limit=1");
  ASSERT_EQ(dup.status, 200) << dup.body;
  // Photo 1 has three files, two in the library and one elsewhere. file_count tells all 3, but
  // extra_files counts just the library copies beyond the first: 2 - 1 = 1, which at 40 bytes each
  // gives extra_bytes 40.
  EXPECT_EQ(dup.doc()["items"][0]["file_count"], 3);
  EXPECT_EQ(dup.doc()["extra_files"], 1);
  EXPECT_EQ(dup.doc()["extra_bytes"], 40);
  expect_canonical(dup);
  auto next = api->get("/api/v1/photos?duplicates=true&cursor=" +
                       dup.doc()["next_cursor"].get<std::string>());
  // The sums come with the first page; a page asked for by cursor leaves them out.
  EXPECT_FALSE(next.doc().contains("extra_files"));
  auto hashes = api->get("/api/v1/photos/hashes?duplicates=true&limit=5").doc();
  EXPECT_EQ(hashes["extra_files"], 1);
  EXPECT_EQ(hashes["total"], 1);

  // Gone from every folder: listed under "missing", never with "original".
  write([&](ix::Index& tx) -> Result<void> {
    auto files = tx.files_by_hash(numbered(3));
    if (!files) return std::unexpected(files.error());
    for (auto f : *files) {
      // Just the file row changes. The photo row keeps its status, and that is the state the
      // missing filter looks for: a photo said to be here with no file present.
      f.state = ix::file_state::kMissing;
      if (auto w = tx.update_file(f); !w) return w;
    }
    return {};
  });
  auto missing = api->get("/api/v1/photos?missing=true").doc();
  ASSERT_EQ(missing["items"].size(), 1u);
  // Photo 3 still has its small preview, but one preview of two does not count for a photo that is
  // here, so the list is empty.
  EXPECT_EQ(missing["items"][0]["local"], json::array());
  EXPECT_EQ(missing["items"][0]["file_missing"], true);
}

// Checks the JSON of a single item without a server. With status 2 each preview is listed as it
// exists and a lacking original is not called missing. With status 1 previews count only as a
// pair, and no original means file_missing. local_date is the first ten bytes of the local time,
// or empty when it is shorter or the cut would fall inside a character.
TEST(PhotoItemJson, LocalListsAndDates) {
  struct Case {
    std::uint8_t status;
    std::vector<std::uint32_t> previews;
    bool original;
    std::optional<std::string> local_time;
    json local;
    bool file_missing;
    std::string local_date;
  };
  for (const auto& c : std::vector<Case>{
           {2, {320}, false, "2020-01-02T03:04", {"preview_320"}, false, "2020-01-02"},
           {2, {1600}, true, std::nullopt, {"preview_1600", "original"}, false, ""},
           {1, {320}, false, "2020-01-02", json::array(), true, "2020-01-02"},
           {1,
            {320, 1600},
            true,
            "2020-01-0",
            {"preview_320", "preview_1600", "original"},
            false,
            ""},
           // The tenth byte begins a character the cut would split.
           {1, {}, true, "2020-01-0\xC3\xA9", {"original"}, false, ""},
           {1, {}, true, "2020-01-02\xC3\xA9", {"original"}, false, "2020-01-02"},
       }) {
    qor_library::core::PhotoItem item;
    item.row.status = c.status;
    item.row.capture_ms = 1000;
    item.row.capture_local = c.local_time;
    // The format comes from what follows the last dot, in lower case: "clip.tar.GZ" gives "gz",
    // not "tar.gz".
    item.row.original_name = "clip.tar.GZ";
    item.previews = c.previews;
    item.original_here = c.original;
    const auto j = routes_photos::photo_item_json(item, true);
    EXPECT_EQ(j["local"], c.local);
    EXPECT_EQ(j["file_missing"], c.file_missing);
    EXPECT_EQ(j["local_date"], c.local_date);
    EXPECT_EQ(j["format"], "gz");
    EXPECT_EQ(j["has_place"], true);
  }
  EXPECT_EQ(routes_photos::format_of("IMG.HEIC"), "heic");
  // No dot at all gives "bin", but a dot at the very end gives an empty format.
  EXPECT_EQ(routes_photos::format_of("README"), "bin");
  EXPECT_EQ(routes_photos::format_of("name."), "");
}

// Uses 100'001 photos, one more than the hash list returns. Both routes ignore limit. Each photo
// has size 1, so total_bytes equals total, and the two still count the photo that was cut off.
TEST_F(PhotoRoutesTest, CalendarAndHashListCap) {
  std::vector<ix::PhotoRow> rows;
  for (int i = 0; i < 100'001; ++i) {
    auto row = photo_row(numbered(i),
                         i < 3 ? std::optional<std::int64_t>(1'600'000'000'000 - i) : std::nullopt,
                         ix::photo_status::kHere, 1);
    // Photo 0 has a local date in October although its capture_ms lies in September. The calendar
    // must therefore take the month from the local time: one photo in 2020-10 and two in 2020-09.
    // The undated rest appears in no month.
    if (i < 3) row.capture_local = i == 0 ? "2020-10-01T00:00" : "2020-09-13T00:00";
    rows.push_back(row);
  }
  add_photos(rows);
  auto cal = api->get("/api/v1/photos/calendar?limit=1");
  ASSERT_EQ(cal.status, 200) << cal.body;
  EXPECT_EQ(cal.body,
            R"({"months":[{"count":1,"month":"2020-10"},{"count":2,"month":"2020-09"}]})");
  auto hashes = api->get("/api/v1/photos/hashes?limit=5");
  ASSERT_EQ(hashes.status, 200);
  const auto doc = hashes.doc();
  EXPECT_EQ(doc["hashes"].size(), 100'000u);
  EXPECT_EQ(doc["total"], 100'001);
  EXPECT_EQ(doc["total_bytes"], 100'001);
  EXPECT_EQ(doc["truncated"], true);
  // Capture times fall by 1 ms from photo 0 to photo 2, so photo 0 is the newest and leads the
  // list.
  EXPECT_EQ(doc["hashes"][0], numbered(0).text());
}

TEST_F(PhotoRoutesTest, SinglePhoto) {
  auto video = photo_row(numbered(1), std::nullopt);
  video.gps_corrected = true;
  video.media = 2;
  video.duration_ms = 4200;
  video.capture_offset_min = -300;
  video.original_name = "CLIP.MOV";
  // A capture time of 0 is treated as none and comes out as null below. This photo gets no file
  // row, so its path and file name are null as well.
  auto still = photo_row(numbered(2), 0);
  still.media = 2;  // a video without a known duration
  add_photos({video, still});
  // The path in the answer names a real file, so the file is put on disk as well as in the index.
  put_file(library / "Anna" / "CLIP.MOV");
  add_file(numbered(1), "Anna/CLIP.MOV");

  auto r = api->get("/api/v1/photos/" + numbered(1).text());
  ASSERT_EQ(r.status, 200) << r.body;
  expect_canonical(r);
  const auto j = r.doc();
  EXPECT_EQ(j["flags"], json({"gps_corrected", "date_unknown"}));
  EXPECT_EQ(j["albums"], json::array());
  EXPECT_EQ(j["duration_ms"], 4200);
  EXPECT_EQ(j["tz_offset_min"], -300);
  EXPECT_EQ(j["format"], "mov");
  EXPECT_EQ(j["media"], "video");
  EXPECT_EQ(j["path"], (library / "Anna" / "CLIP.MOV").string());

  auto gone = api->get("/api/v1/photos/" + numbered(2).text()).doc();
  EXPECT_TRUE(gone["path"].is_null());
  EXPECT_TRUE(gone["file_name"].is_null());
  EXPECT_TRUE(gone["capture_ms"].is_null());
  // An unknown duration is left out of the answer, unlike path and capture_ms, which are sent as
  // null.
  EXPECT_FALSE(gone.contains("duration_ms"));

  // Length and digits are checked before any lookup: 63 or 65 characters, or a "g" among 64, is a
  // bad hash, while 64 valid digits that match nothing give 404.
  for (const auto& [hash, status, message] : std::vector<std::tuple<std::string, int, std::string>>{
           {std::string(63, 'a'), 400, "bad hash"},
           {std::string(65, 'a'), 400, "bad hash"},
           {std::string(63, 'a') + "g", 400, "bad hash"},
           {std::string(64, 'a'), 404, "no such photo"},
       }) {
    auto refused = api->get("/api/v1/photos/" + hash);
    EXPECT_EQ(refused.status, status) << hash;
    EXPECT_EQ(refused.message(), message);
  }
}

// Most of these targets also carry a value that would be refused with 400. Getting 412 for them
// shows that the check for a library comes before the query or hash is parsed.
TEST_F(PhotoRoutesTest, WithoutAFamilyEveryRouteIs412First) {
  engine->set_library(std::nullopt);
  for (const auto& target :
       {"/api/v1/photos?person=x&from_date=1", "/api/v1/photos", "/api/v1/photos/calendar?device=x",
        "/api/v1/photos/hashes?camera=x", "/api/v1/photos/abc"}) {
    auto r = api->get(target);
    EXPECT_EQ(r.status, 412) << target;
    EXPECT_EQ(r.message(), "no family yet: finish first start");
  }
}

// An exception in a read becomes a 500 that carries its text. The answer memory must stay empty
// after it, or a later slow read could be answered with the failure. "photos?" is the key of the
// list without a query, and 60'000 the greatest age in milliseconds.
TEST_F(PhotoRoutesTest, AFailedReadIsAnsweredAndNeverRemembered) {
  add_photos({photo_row(numbered(1), 1000)});
  throw_in_read = true;
  auto failed = api->get("/api/v1/photos");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.message().find("the disk went away"), std::string::npos) << failed.body;
  EXPECT_FALSE(engine->recall_answer("photos?", 60'000).has_value());
  throw_in_read = false;
  EXPECT_EQ(api->get("/api/v1/photos").status, 200);
  EXPECT_TRUE(engine->recall_answer("photos?", 60'000).has_value());
}

TEST_F(PhotoRoutesTest, ASlowListIsAnsweredFromMemoryAndTheLibraryMayClose) {
  add_photos({photo_row(numbered(1), 1000)});
  const auto fresh = api->get("/api/v1/photos?limit=3");
  ASSERT_EQ(fresh.status, 200);
  // Added after the answer was remembered, so a real read would now list two photos. If the slow
  // answer equals the earlier one, it came from memory.
  add_photos({photo_row(numbered(2), 2000)});

  // The next read hangs: after 250 ms on the engine's clock the answer
  // remembered a moment ago is given, while the read goes on.
  {
    std::lock_guard lock(mu);
    hold_reads = true;
    reads_started = 0;
  }
  Reply slow;
  std::thread client([&] { slow = api->get("/api/v1/photos?limit=3"); });
  {
    std::unique_lock lock(mu);
    // The clock moves on only once the read hangs in the seam, so that the 250 ms pass while the
    // read is under way.
    cv.wait(lock, [this] { return reads_started == 1; });
  }
  clock->advance(std::chrono::milliseconds(250));
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, fresh.body);

  // Another query with nothing remembered waits for its read; the library
  // closes meanwhile and the read still ends with the handle it holds.
  Reply waiting;
  std::thread second([&] { waiting = api->get("/api/v1/photos?limit=4"); });
  {
    std::unique_lock lock(mu);
    // The first read is still held, although its client has its answer, so the new one is the
    // second to arrive.
    cv.wait(lock, [this] { return reads_started == 2; });
  }
  clock->advance(std::chrono::milliseconds(250));
  // Engine and test both let go of the library while two reads hang. Each read goes on with its
  // own handle, and the total of 2 shows that it really read the index.
  engine->set_library(std::nullopt);
  lib.reset();
  {
    std::lock_guard lock(mu);
    hold_reads = false;
  }
  cv.notify_all();
  second.join();
  EXPECT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(waiting.doc()["total"], 2);
  // An answer for this very query was remembered, yet the reply is 412: without a library the
  // memory is not consulted.
  auto later = api->get("/api/v1/photos?limit=3");
  EXPECT_EQ(later.status, 412);
}

}  // namespace

namespace {

// Photo 1 has its file and a small preview, photo 2 is deleted here but keeps both previews, and
// photo 3 is marked as here without any file row. Between them they reach the refusals in the
// table below.
TEST_F(PhotoRoutesTest, MediaVariants) {
  auto clip = photo_row(numbered(1), 1000, ix::photo_status::kHere, 10);
  clip.original_name = "clip.MP4";
  auto gone = photo_row(numbered(2), 2000, ix::photo_status::kDeletedHere, 10);
  auto away = photo_row(numbered(3), 3000, ix::photo_status::kHere, 10);
  add_photos({clip, gone, away});
  put_file(library / "Anna" / "clip.MP4");
  // Ten bytes, to match the size 10 in the photo row; the route compares the two before it serves
  // the file.
  qor_testkit::write_file(library / "Anna" / "clip.MP4", "0123456789");
  add_file(numbered(1), "Anna/clip.MP4");
  add_preview(numbered(1), 320);
  add_preview(numbered(2), 320);
  add_preview(numbered(2), 1600);
  const auto base = "/api/v1/media/" + numbered(1).text() + "/";
  const auto etag = "ETag: \"" + numbered(1).text() + "\"";

  // A Range header that cannot be parsed is ignored, so the whole file comes back with 200 instead
  // of an error.
  auto whole = api->get(api->media(base + "original"), "Range: bytes=0-1\xFF\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_NE(whole.head.find("\r\nContent-Length: 10\r\nContent-Type: video/mp4\r\n"
                            "Accept-Ranges: bytes\r\nCache-Control: no-store\r\n" +
                            etag),
            std::string::npos)
      << whole.head;
  // Both ends of a range are included, so 2-4 is three bytes. In ten bytes the last offset is 9,
  // which is why a range from 10 on, just below, gives 416.
  auto part = api->get(api->media(base + "original"), "Range: bytes=2-4\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_NE(part.head.find("Content-Range: bytes 2-4/10\r\nCache-Control: no-store\r\n" + etag),
            std::string::npos);
  auto refused = api->get(api->media(base + "original"), "Range: bytes=10-\r\n");
  EXPECT_EQ(refused.status, 416);
  EXPECT_NE(refused.head.find("Content-Range: bytes */10"), std::string::npos);

  // A preview ignores Range and carries the same tag.
  auto small = api->get(api->media(base + "preview-320"), "Range: bytes=0-1\r\n");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "\xFF\xD8\xFF\xE0 jpeg \xFF\xD9");
  EXPECT_NE(small.head.find("Content-Type: image/jpeg\r\nCache-Control: no-store\r\n" + etag),
            std::string::npos)
      << small.head;

  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  const auto deleted = "/api/v1/media/" + numbered(2).text() + "/";
  for (const auto& c : std::vector<Case>{
           {base + "preview-1600", 404, "no preview"},
           {deleted + "preview-320", 404, "no preview"},  // deleted here, its files still there
           {deleted + "preview-1600", 404, "no preview"},
           {base + "Original", 404, "no such media variant"},
           {base + "preview-640", 404, "no such media variant"},
           {"/api/v1/media/" + std::string(63, 'a') + "/original", 400, "bad hash"},
           {"/api/v1/media/" + std::string(64, 'a') + "/original", 404, "no such photo"},
           {"/api/v1/media/" + numbered(3).text() + "/original", 503, "not on this computer"},
       }) {
    auto r = api->get(api->media(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.message(), c.message) << c.target;
    // Refusals must not be stored either: a preview or file that is lacking now may be there at
    // the next request.
    EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos) << c.target;
  }
  EXPECT_EQ(api->get(api->media(deleted + "preview-320")).doc()["error"]["details"]["reason"],
            "no_preview");

  // One byte more on disk than the row says.
  qor_testkit::write_file(library / "Anna" / "clip.MP4", "0123456789A");
  auto changed = api->get(api->media(base + "original"));
  EXPECT_EQ(changed.status, 404);
  EXPECT_EQ(changed.doc()["error"]["details"]["reason"], "file_changed");
}

// Large previews pass a gate with six places. Seven large requests and one small one are sent
// while all reads are held, which shows that the seventh waits at the gate and that small previews
// do not share its places.
TEST_F(PhotoRoutesTest, SixLargePreviewReadsHeldMakeASeventhWaitWhileSmallOnesPass) {
  std::vector<ix::PhotoRow> rows;
  for (int i = 1; i <= 8; ++i)
    rows.push_back(photo_row(numbered(i), 1000 * i, ix::photo_status::kHere, 10));
  add_photos(rows);
  for (int i = 1; i <= 8; ++i) {
    add_preview(numbered(i), 320);
    add_preview(numbered(i), 1600);
  }
  {
    std::lock_guard lock(mu);
    hold_reads = true;
    reads_started = 0;
  }
  std::vector<std::thread> clients;
  std::vector<int> statuses(8);
  for (int i = 1; i <= 7; ++i) {
    // i is captured by value because the loop changes it while the threads start. Each thread
    // writes its own element of a vector sized beforehand, and the joins come before the vector is
    // read.
    clients.emplace_back([&, i] {
      statuses[i - 1] =
          api->get(api->media("/api/v1/media/" + numbered(i).text() + "/preview-1600")).status;
    });
  }
  {
    std::unique_lock lock(mu);
    // Six of the seven arrive in the seam. The seventh is stopped at the gate before its read
    // begins, so it does not raise the count.
    cv.wait(lock, [this] { return reads_started == 6; });
  }
  // The seventh large one is queued; a small one still reads.
  clients.emplace_back([&] {
    statuses[7] =
        api->get(api->media("/api/v1/media/" + numbered(8).text() + "/preview-320")).status;
  });
  {
    std::unique_lock lock(mu);
    // With all six large places taken, the seventh read to start can only be the small one.
    cv.wait(lock, [this] { return reads_started == 7; });
  }
  while (ranges::gates().second.waiting() != 1) std::this_thread::yield();
  EXPECT_EQ(ranges::gates().second.held(), 6u);
  {
    std::lock_guard lock(mu);
    hold_reads = false;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, std::vector<int>(8, 200));
  // Every place must be given back, since the gates are reached without the server object and a
  // place kept here would be lacking for later requests in this process.
  EXPECT_EQ(ranges::gates().second.held(), 0u);
}

// --- A Viewer: what it lacks comes from a Photo home, here a second library.

using errors::ApiError;
using qor_library::core::Library;

// The engine's host, with the fetches of a Viewer over a given source.
class ViewerHost final : public routes_photos::PhotoHost {
 public:
  // Wraps the engine's own host: library access, filters and the answer memory are passed on
  // unchanged, and just the two viewer_open calls are answered here, from the given source.
  ViewerHost(std::shared_ptr<qor_state::EngineState> engine,
             std::shared_ptr<qor_roles::viewer::PhotoHomeSource> source,
             qor_roles::viewer::ViewerLive live)
      : engine_(engine),
        inner_(routes_photos::engine_host(engine)),
        source_(std::move(source)),
        live_(std::move(live)) {}

  std::expected<Library, ApiError> library() const override { return inner_->library(); }
  std::expected<std::vector<std::string>, ApiError> camera_folder_prefixes(
      std::span<const qor_record::ids::SourceId> sources) const override {
    return inner_->camera_folder_prefixes(sources);
  }
  std::expected<routes_photos::HashSet, ApiError> photos_in_place_named(
      std::string_view n) const override {
    return inner_->photos_in_place_named(n);
  }
  std::expected<routes_photos::HashSet, ApiError> photos_in_albums_named(
      std::string_view n) const override {
    return inner_->photos_in_albums_named(n);
  }
  std::expected<routes_photos::HashSet, ApiError> photos_in_place_id(
      std::string_view n) const override {
    return inner_->photos_in_place_id(n);
  }
  std::uint64_t memo_generation() const override { return inner_->memo_generation(); }
  std::optional<json> recall_answer(std::string_view key, std::int64_t age) const override {
    return inner_->recall_answer(key, age);
  }
  void remember_answer(std::string_view key, json answer, std::uint64_t gen) override {
    inner_->remember_answer(key, std::move(answer), gen);
  }
  qor_clock::SharedClock clock() const override { return inner_->clock(); }

  // The handles are built for this one call, and the temporary lives until the awaited fetch is
  // done.
  asio::awaitable<std::expected<fs::path, ApiError>> viewer_open_preview(
      Hash32 hash, std::uint32_t px) override {
    co_return co_await qor_roles::viewer::viewer_open_preview(handles(), hash, px);
  }
  asio::awaitable<std::expected<fs::path, ApiError>> viewer_open_original(Hash32 hash) override {
    co_return co_await qor_roles::viewer::viewer_open_original(handles(), hash);
  }

 private:
  // Reads the engine's library at each call, so a library exchanged through set_library is used
  // from the next fetch on without a new host. A library must be set, because the result is
  // dereferenced unchecked.
  qor_roles::viewer::OnDemand handles() const {
    qor_roles::viewer::OnDemand h(*engine_->library());
    h.photo_home_source = [source = source_] { return source; };
    h.live = live_;
    h.clock = inner_->clock();
    // No photo is marked as kept in these tests.
    h.kept_photos = [] { return std::set<Hash32>{}; };
    return h;
  }

  std::shared_ptr<qor_state::EngineState> engine_;
  std::shared_ptr<routes_photos::PhotoHost> inner_;
  std::shared_ptr<qor_roles::viewer::PhotoHomeSource> source_;
  qor_roles::viewer::ViewerLive live_;
};

// Two real libraries in one temporary folder: home plays the Photo home and lib the Viewer. The
// source reads from home and counts what it is asked for, so a test can tell a fetch from an
// answer served locally.
class ViewerMediaTest : public ViewerReadsTest {
 protected:
  void SetUp() override {
    ViewerReadsTest::SetUp();
    home.emplace(viewer_test::open_photo_home(home_folder, config(), sfs));
    source = std::make_shared<viewer_test::LibrarySource>(*home);

    qor_state::EngineStateConfig ec;
    ec.clock = clock;
    ec.app_version = "1.2.3";
    ec.app_data = dir.path() / "app";
    engine = qor_state::EngineState::create(std::move(ec));
    engine->set_library(*lib);
    auto host = std::make_shared<ViewerHost>(engine, source, qor_roles::viewer::ViewerLive());
    // The same host is handed out for each request, whatever state the server passes in.
    api = std::make_unique<Served>(engine, routes_photos::RouteSeams{},
                                   [host](const server::AppState&) { return host; });
  }
  void TearDown() override {
    // The server goes first because its routes hold the host, and through it the engine and the
    // source; then each remaining holder is dropped before the library it reads.
    api.reset();
    engine.reset();
    source.reset();
    home.reset();
    lib.reset();
  }

  // A photo of the Photo home with its original and, when asked, its small
  // preview; in the Viewer's catalogue.
  Hash32 home_photo(const std::string& bytes, bool small_preview) {
    // Here the hash is computed from the actual bytes, unlike numbered(), so the content the
    // Viewer fetches agrees with the hash it asks for.
    const Hash32 h = qor_record::crypto::blake3_256(bytes);
    const std::string rel = "Anna/" + h.text().substr(0, 8) + ".jpg";
    auto row = photo_row(h, 1'700'000'000'000, ix::photo_status::kHere, bytes.size());
    auto file = file_row(h, rel);
    file.size = bytes.size();
    // Photo row and file row are written in one step; an error in either ends the lambda and fails
    // the expectation.
    EXPECT_TRUE(home->with_index([&](ix::Index& i) -> Result<void> {
                      if (auto r = i.upsert_photo(row); !r) return r;
                      auto id = i.insert_file(file);
                      if (!id) return std::unexpected(id.error());
                      return {};
                    })
                    .has_value());
    fs::create_directories(home_folder / "Anna");
    qor_testkit::write_file(home_folder / rel, bytes);
    if (small_preview) {
      const std::string jpeg = "\xFF\xD8\xFF\xE0 small of " + bytes + " \xFF\xD9";
      EXPECT_TRUE(
          home->store_preview_bytes(h, 320, std::vector<std::uint8_t>(jpeg.begin(), jpeg.end())));
    }
    // The same row is used twice: it went into the home as a photo that is here, and now enters
    // the Viewer's catalogue as one that is elsewhere. Changing the status earlier would store the
    // wrong one in the home.
    row.status = ix::photo_status::kElsewhere;
    add_photo(row);
    return h;
  }
  std::string media_of(const Hash32& h, std::string_view variant) {
    return api->media("/api/v1/media/" + h.text() + "/" + std::string(variant));
  }

  fs::path home_folder = dir.path() / "Home";
  std::optional<Library> home;
  std::shared_ptr<viewer_test::LibrarySource> source;
  std::shared_ptr<qor_state::EngineState> engine;
  std::unique_ptr<Served> api;
};

TEST_F(ViewerMediaTest, PreviewsAreFetchedOnceThenServedHere) {
  const Hash32 h = home_photo("a photo of the home", true);
  const auto first = api->get(media_of(h, "preview-320"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, qor_testkit::read_file(*home->preview_file(h, 320)));
  EXPECT_NE(first.head.find("ETag: \"" + h.text() + "\""), std::string::npos);
  const auto second = api->get(media_of(h, "preview-320"));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  // Two answers but one question to the source, so the second came from the Viewer's own copy. The
  // count is read before the large preview is requested, which may ask the source again.
  EXPECT_EQ(source->previews_asked.load(), 1);

  // The home has no large preview.
  const auto large = api->get(media_of(h, "preview-1600"));
  EXPECT_EQ(large.status, 404);
  EXPECT_EQ(large.doc()["error"]["details"]["reason"], "no_preview");
  // A photo the catalogue does not know.
  const auto unknown = api->get(media_of(numbered(5), "preview-320"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.message(), "no Photo home has this photo");
}

// The engine's own host on a Viewer whose node is not running: nothing can
// be fetched, and the answers are those of a computer without the file.
TEST_F(ViewerMediaTest, TheEnginesHostWithoutANodeAnswersAsAComputerWithoutTheFile) {
  const Hash32 h = home_photo("a photo only the home holds", false);
  // A second server over the same engine but with the default hosts, so the wrapped source is out
  // of the picture; the zero counts at the end confirm that it was not asked.
  Served own(engine, routes_photos::RouteSeams{});
  const auto original = own.get(own.media("/api/v1/media/" + h.text() + "/original"));
  EXPECT_EQ(original.status, 503);
  EXPECT_EQ(original.message(), "not on this computer");
  const auto large = own.get(own.media("/api/v1/media/" + h.text() + "/preview-1600"));
  EXPECT_EQ(large.status, 404);
  EXPECT_EQ(large.doc()["error"]["details"]["reason"], "no_preview");
  EXPECT_EQ(source->originals_asked.load(), 0);
  EXPECT_EQ(source->previews_asked.load(), 0);
}

// The two requests may overlap or follow one another, and the source must be asked once in both
// cases. The range is applied to the fetched file: 3-10 covers 10 - 3 + 1 = 8 bytes, hence
// substr(3, 8).
TEST_F(ViewerMediaTest, TwoRequestsForOneOriginalFetchItOnce) {
  const std::string bytes = "an original the Viewer does not have yet";
  const Hash32 h = home_photo(bytes, false);
  Reply a, b;
  std::thread other([&] { a = api->get(media_of(h, "original")); });
  b = api->get(media_of(h, "original"), "Range: bytes=3-10\r\n");
  other.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, bytes);
  EXPECT_EQ(b.status, 206);
  EXPECT_EQ(b.body, bytes.substr(3, 8));
  EXPECT_EQ(source->originals_asked.load(), 1);
  // The fetched original stays in the Viewer's cache with its bytes unchanged, whole even though
  // one request wanted just a part.
  EXPECT_EQ(qor_testkit::read_file(lib->cache_path(h, "IMG_0001.JPG")), bytes);
}

TEST_F(ViewerMediaTest, AFullDiskAnswers507) {
  // Has to come before the library is closed, because it writes the photo into the Viewer's
  // catalogue through the open handle.
  const Hash32 h = home_photo("no room for this one", true);
  engine->set_library(std::nullopt);
  lib.reset();
  auto c = config();
  c.seams.warm_readers = false;
  // Reports zero free bytes, so a fetch is refused for lack of room although the home has both the
  // preview and the original.
  c.space = std::make_shared<FixedSpace>(0);
  auto r = open(std::move(c));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  lib.emplace(std::move(r->library));
  // The server keeps running through the exchange; its host picks up the reopened library with the
  // next request.
  engine->set_library(*lib);
  for (const char* variant : {"preview-320", "original"}) {
    const auto answer = api->get(media_of(h, variant));
    EXPECT_EQ(answer.status, 507) << variant;
    EXPECT_EQ(answer.doc()["error"]["code"], "disk_full");
    EXPECT_EQ(answer.message(), "this computer's disk is almost full");
  }
}

}  // namespace
