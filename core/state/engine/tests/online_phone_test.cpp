// A phone of the family reaching the Photo home's node as the engine
// starts it on 127.0.0.1: a sealed photo dropped without a session lands
// in the engine's library and wakes the work that follows new photos, and
// a diagnostic report lands in the logs folder of the app-data folder, a
// backup session stores the phone's files (on a Viewer it carries them),
// and the phone's album requests are answered from the engine's albums.
#include <algorithm>
#include <random>
#include <set>

#include "forwarding_maker.hpp"
#include "online_fixture.hpp"
#include "qor/async/notify.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/state/albums/album_set.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/phone/backup.hpp"
#include "qor/testkit/phone/drop.hpp"
#include "qor/testkit/phone/fetch.hpp"
#include "qor/testkit/phone/phone.hpp"
#include "qor/testkit/threads.hpp"
#include "qor/transfer/diag/diag.hpp"

namespace qor_state::testing {
namespace {

namespace ph = qor_testkit::phone;
using Bytes = std::vector<std::uint8_t>;

class PhoneToEngine : public OnlineTest {
 protected:
  void TearDown() override {
    if (phone) {
      run([](qor_quic::Endpoint* e) -> boost::asio::awaitable<void> {
        e->close();
        co_return;
      }(&*phone));
    }
    OnlineTest::TearDown();
  }

  // The Photo home's engine state on the system clock: its node's QUIC
  // runs on the engine's clock, and a phone's handshake needs time to pass.
  void make_online_in_real_time(bool app_data_known = true) {
    make_engine(qor_clock::SystemClock::shared(), {}, parts(), app_data_known);
  }

  // The Photo home's engine state on `engine_clock`, its node on 127.0.0.1.
  void make_engine(qor_clock::SharedClock engine_clock, StateSeams seams,
                   qor_state::online::OnlineParts with, bool app_data_known = true) {
    EngineStateConfig c;
    c.clock = std::move(engine_clock);
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    if (app_data_known) c.app_data = app_data;
    c.events = bus;
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = 0;
    c.node.further_ports = 0;
    c.node.node_switch = false;
    state = EngineState::create(std::move(c), std::move(seams));
    state->online().set_parts(std::move(with));
  }

  // The family's phone with its own device keys, dialling from 127.0.0.1.
  void make_phone() {
    auto c =
        qor_net::endpoint::free_builder(*f.phone_keys, false, {}, qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto bound = qor_quic::Endpoint::bind(rt.executor(), std::move(c));
    ASSERT_TRUE(bound.has_value());
    phone.emplace(std::move(*bound));
  }

  std::vector<qor_quic::SocketAddr> home_addrs() {
    auto n = node();
    return n ? n->bound_addrs() : std::vector<qor_quic::SocketAddr>{};
  }

  // Seals the photo for the Photo home, signed by the family's phone.
  ph::SealedDrop sealed(const Bytes& plain) const {
    const ph::DropRecipientKey home{qor_crypto::ids::PublicKey(f.home_keys->public_key()),
                                    f.home_keys->x25519_public()};
    ph::DropSealer sealer(f.phone, f.genesis->family(), {home});
    return ph::seal_drop(sealer, TestFamily::id(f.home), plain, ph::drop_item(plain),
                         qor_clock::SystemClock::shared()->wall_ms());
  }

  static boost::asio::awaitable<std::optional<std::uint8_t>> send_drop(
      qor_quic::Endpoint* phone, qor_record::ids::DeviceId to,
      std::vector<qor_quic::SocketAddr> addrs, ph::SealedDrop drop) {
    auto conn = co_await phone->connect(to, std::move(addrs), std::string(ph::kDropAlpn));
    if (!conn) {
      ADD_FAILURE() << "no connection: " << conn.error().message();
      co_return std::nullopt;
    }
    auto sent = co_await ph::send_drop(*conn, std::move(drop));
    conn->close(0, "");
    if (!sent) {
      ADD_FAILURE() << "not sent: " << sent.error().message();
      co_return std::nullopt;
    }
    co_return sent->answer;
  }

  // Every message the computer sent on a diag session that sent these.
  static boost::asio::awaitable<std::vector<qor_cbor::Map>> diag_session(
      qor_quic::Endpoint* phone, qor_record::ids::DeviceId to,
      std::vector<qor_quic::SocketAddr> addrs, qor_record::ids::FamilyId family,
      std::vector<qor_cbor::Map> messages) {
    auto conn = co_await phone->connect(to, std::move(addrs), "qor/diag/1");
    if (!conn) co_return std::vector<qor_cbor::Map>{};
    ph::Greeting g;
    g.family = family;
    auto control = co_await ph::Control::open(*conn, g, qor_clock::SystemClock::shared());
    if (!control) co_return std::vector<qor_cbor::Map>{};
    for (auto& m : messages) (void)co_await (*control)->send(std::move(m));
    while (co_await (*control)->next()) {
    }
    conn->close(0, "");
    co_return (*control)->received();
  }

  // One whole backup session of these files.
  static boost::asio::awaitable<ph::BackupRun> backup_session(
      qor_quic::Endpoint* phone, qor_record::ids::DeviceId to,
      std::vector<qor_quic::SocketAddr> addrs, qor_record::ids::FamilyId family,
      std::vector<ph::PhoneFile> files) {
    auto conn = co_await phone->connect(to, std::move(addrs), std::string(ph::kBackupAlpn));
    if (!conn) {
      ADD_FAILURE() << "no connection: " << conn.error().message();
      co_return ph::BackupRun{};
    }
    ph::Greeting g;
    g.family = family;
    auto control = co_await ph::Control::open(*conn, g, qor_clock::SystemClock::shared());
    if (!control) {
      ADD_FAILURE() << "not admitted";
      co_return ph::BackupRun{};
    }
    auto session = ph::back_up(*control, std::move(files), {});
    auto run = co_await std::move(session);
    conn->close(0, "");
    co_return run;
  }

  // The four album requests of a phone on one fetch connection: the album
  // list, one album's photos, one photo's albums and the globe.
  static boost::asio::awaitable<std::vector<qor_cbor::Map>> album_requests(
      qor_quic::Endpoint* phone, qor_record::ids::DeviceId to,
      std::vector<qor_quic::SocketAddr> addrs, qor_record::ids::FamilyId family, std::string album,
      qor_record::ids::Hash32 photo) {
    std::vector<qor_cbor::Map> out;
    auto conn = co_await phone->connect(to, std::move(addrs), std::string(ph::kFetchAlpn));
    if (!conn) {
      ADD_FAILURE() << "no connection: " << conn.error().message();
      co_return out;
    }
    ph::Greeting g;
    g.family = family;
    auto control = co_await ph::Control::open(*conn, g, qor_clock::SystemClock::shared());
    if (!control) {
      ADD_FAILURE() << "not admitted";
      co_return out;
    }
    namespace fm = qor_transfer::fetch_msg;
    const std::vector<qor_cbor::Map> asks{
        qor_cbor::Map{}.with(0, qor_transfer::photosource::kind::get_albums),
        fm::GetAlbumPhotos{std::move(album), std::nullopt, std::nullopt}.to_map(),
        fm::GetPhotoInfo{photo}.to_map(), fm::GetGlobe{}.to_map()};
    for (const auto& a : asks) {
      auto asked = ph::ask(*conn, a);
      auto answer = co_await std::move(asked);
      if (!answer) {
        const auto closed = conn->close_reason();
        ADD_FAILURE() << "no answer: " << answer.error().message() << "; the connection "
                      << (closed ? "closed: " + closed->text() : std::string("is open"));
        break;
      }
      out.push_back(std::move(answer->map));
    }
    conn->close(0, "");
    co_return out;
  }

  // Waits (in real time, bounded) until `pred` holds.
  template <class P>
  static bool eventually(P pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  // The engine's log so far, for a failure's message.
  static std::string logged() {
    std::string out;
    for (const auto& e : qor_testkit::LogCapture::get().all()) {
      out += e.target + ": " + e.message;
      for (const auto& [k, v] : e.fields) out += " " + k + "=" + v;
      out += "\n";
    }
    return out;
  }

  std::optional<qor_quic::Endpoint> phone;
};

TEST_F(PhoneToEngine, a_dropped_photo_is_stored_in_the_library_and_wakes_new_photo_work) {
  make_online_in_real_time();
  auto library = open_library();
  state->set_library(library);
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  make_phone();

  // Over one sealed chunk, so that the photo is opened piece by piece.
  Bytes plain(1'048'577);
  std::mt19937 gen(90);
  for (auto& b : plain) b = static_cast<std::uint8_t>(gen());
  const auto hash = qor_record::crypto::blake3_256(plain);
  ASSERT_FALSE(library.holds(hash).value());

  const auto answer = run(send_drop(&*phone, TestFamily::id(f.home), home_addrs(), sealed(plain)));

  EXPECT_EQ(answer, std::optional<std::uint8_t>(0));  // stored
  EXPECT_TRUE(library.holds(hash).value());
  const auto details = library.photo(hash).value();
  ASSERT_TRUE(details.has_value());
  ASSERT_TRUE(details->path.has_value());
  const auto kept = qor_testkit::read_file(*details->path);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), plain.begin(), plain.end(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));

  // The same photo again is held already: nothing added, nothing woken.
  const auto again = run(send_drop(&*phone, TestFamily::id(f.home), home_addrs(), sealed(plain)));
  EXPECT_EQ(again, std::optional<std::uint8_t>(1));  // already_held
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(library.photo_totals().value().count, 1u);
}

TEST_F(PhoneToEngine, a_diagnostic_report_lands_in_the_logs_folder) {
  // The Photo home takes reports with or without its library.
  make_online_in_real_time();
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  make_phone();
  const std::string text = "battery 41%\nlast backup failed: no network\n";
  const auto phone_id = TestFamily::id(f.phone);
  const auto before =
      qor_transfer::diag::report_name(phone_id, static_cast<std::uint64_t>(state->now_ms()));

  const auto got = run(
      diag_session(&*phone, TestFamily::id(f.home), home_addrs(), f.genesis->family(),
                   {qor_transfer::diag::DiagReport{text}.to_map(), qor_cbor::Map{}.with(0, 4u)}));

  std::optional<std::uint64_t> saved;
  for (const auto& m : got) {
    if (m.get_uint(qor_cbor::Value(0u)) == qor_transfer::diag::kind::diag_saved) {
      saved = m.get_uint(qor_cbor::Value(1u));
    }
  }
  EXPECT_EQ(saved, std::optional<std::uint64_t>(text.size()));
  const auto after =
      qor_transfer::diag::report_name(phone_id, static_cast<std::uint64_t>(state->now_ms()));
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app_data / "logs", ec)) {
    if (e.path().filename().string().starts_with("phone-")) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const auto name = files[0].filename().string();
  EXPECT_TRUE(name == before || name == after) << name;
  EXPECT_EQ(qor_testkit::read_file(files[0]), text);
}

TEST_F(PhoneToEngine, a_backup_session_stores_the_phones_files) {
  make_online_in_real_time();
  auto library = open_library();
  state->set_library(library);
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  make_phone();
  // Three photos and a video on the phone, one of them over a megabyte.
  const auto camera = dir.path() / "phone-camera";
  fs::create_directories(camera);
  std::mt19937 gen(118);
  const std::vector<std::pair<std::string, std::size_t>> made{{"IMG_0001.JPG", 1'500'000},
                                                              {"IMG_0002.JPG", 20'000},
                                                              {"IMG_0003.HEIC", 7},
                                                              {"MOV_0004.MOV", 300'000}};
  for (const auto& [name, size] : made) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    qor_testkit::write_file(camera / name, bytes);
  }
  const auto files = ph::phone_files(camera);
  ASSERT_EQ(files.size(), made.size());

  const auto run_once = [&] {
    return run(
        backup_session(&*phone, TestFamily::id(f.home), home_addrs(), f.genesis->family(), files));
  };
  const auto first = run_once();
  ASSERT_TRUE(first.accept.has_value()) << "refused";
  EXPECT_TRUE(first.summary.has_value());
  EXPECT_EQ(first.stored.size(), made.size());
  EXPECT_EQ(first.files_sent, made.size());
  // The photo that is no JPEG is asked its preview; its seven bytes are no
  // picture, so the phone sends none and the photo is stored all the same.
  EXPECT_EQ(first.previews_asked, std::set<std::string>{"IMG_0003.HEIC"});
  EXPECT_TRUE(first.previews_sent.empty());
  EXPECT_TRUE(first.refused.empty());
  for (const auto& file : files) {
    const auto details = library.photo(file.hash).value();
    ASSERT_TRUE(details.has_value()) << file.item_id;
    ASSERT_TRUE(details->path.has_value());
    EXPECT_EQ(qor_testkit::read_file(*details->path), qor_testkit::read_file(file.path))
        << file.item_id;
  }
  // The next session finds everything held: nothing is sent again.
  const auto second = run_once();
  ASSERT_TRUE(second.accept.has_value());
  EXPECT_EQ(second.files_sent, 0u);
  EXPECT_EQ(library.photo_totals().value().count, made.size());
}

// On a Viewer the same session is a carry session: the phone's files are
// carried in the library's carry folder under the phone, the library
// itself stays without them, and a second session finds them carried.
TEST_F(PhoneToEngine, a_viewers_backup_session_carries_the_phones_files) {
  make_online_in_real_time();
  auto library = open_library();
  state->set_library(library);
  start(qor_state::online::kViewer);
  ASSERT_TRUE(node());
  ASSERT_TRUE(library.viewer());
  make_phone();
  const auto camera = dir.path() / "phone-camera";
  fs::create_directories(camera);
  std::mt19937 gen(119);
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"IMG_0001.JPG", 400'000}, {"IMG_0002.JPG", 9'000}}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    qor_testkit::write_file(camera / name, bytes);
  }
  const auto files = ph::phone_files(camera);
  ASSERT_EQ(files.size(), 2u);

  const auto run_once = [&] {
    return run(
        backup_session(&*phone, TestFamily::id(f.home), home_addrs(), f.genesis->family(), files));
  };
  const auto first = run_once();
  ASSERT_TRUE(first.accept.has_value()) << "refused\n" << logged();
  EXPECT_EQ(first.stored.size(), files.size());
  const auto carried = library.carried();
  ASSERT_EQ(carried.size(), files.size());
  for (const auto& file : files) {
    const auto it =
        std::ranges::find(carried, file.hash, &qor_library::core::carry::CarriedPhoto::hash);
    ASSERT_NE(it, carried.end()) << file.item_id;
    EXPECT_EQ(it->device, TestFamily::id(f.phone));
    EXPECT_EQ(qor_testkit::read_file(it->path), qor_testkit::read_file(file.path)) << file.item_id;
  }
  EXPECT_EQ(library.photo_totals().value().count, 0u);
  const auto second = run_once();
  ASSERT_TRUE(second.accept.has_value());
  EXPECT_EQ(second.files_sent, 0u);
  EXPECT_EQ(library.carried().size(), files.size());
}

// A drop handler that is still busy (as one storing a large photo on a
// slow disk would be) after its connection closed: it holds until the test
// releases it, whatever the network does.
struct HeldDrops {
  std::atomic<int> entered{0};
  std::atomic<bool> released{false};
  qor_async::Notify release;

  void let_go() {
    released = true;
    release.notify_one();
  }
};

class HoldingDropMaker final : public ForwardingMaker {
 public:
  HoldingDropMaker(std::shared_ptr<qor_state::online::HandlerMaker> inner,
                   std::shared_ptr<HeldDrops> held)
      : ForwardingMaker(std::move(inner)), held_(std::move(held)) {}

  std::shared_ptr<qor_net::node::DropHandler> drop_receiver(
      Library, qor_clock::SharedClock, qor_crypto::device::SharedDeviceKeys,
      qor_state::online::DropObserver) override {
    struct Holding final : qor_net::node::DropHandler {
      std::shared_ptr<HeldDrops> held;
      boost::asio::awaitable<void> handle(qor_quic::Connection, qor_net::node::Node) override {
        ++held->entered;
        while (!held->released) co_await held->release.notified();
      }
    };
    auto h = std::make_shared<Holding>();
    h->held = held_;
    return h;
  }

 private:
  std::shared_ptr<HeldDrops> held_;
};

// The stop at quit gives false when a connection's work outlives its
// limit on the engine's clock; the path ledger is saved before the wait
// and again after it, for what changed meanwhile.
TEST_F(PhoneToEngine, a_drop_still_at_work_holds_the_stop_at_quit_past_its_limit) {
  // The engine's clock is the test's; QUIC keeps real time for the
  // phone's handshake.
  StateSeams seams;
  seams.transport_clock = qor_clock::SystemClock::shared();
  auto held = std::make_shared<HeldDrops>();
  auto p = parts();
  p.handlers = std::make_shared<HoldingDropMaker>(p.handlers, held);
  make_engine(clock, std::move(seams), std::move(p));
  auto library = open_library();
  state->set_library(library);
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  make_phone();

  // The phone keeps its connection open until the end.
  auto connection = run([](qor_quic::Endpoint* phone, qor_record::ids::DeviceId to,
                           std::vector<qor_quic::SocketAddr> addrs)
                            -> boost::asio::awaitable<std::optional<qor_quic::Connection>> {
    auto conn = co_await phone->connect(to, std::move(addrs), std::string(ph::kDropAlpn));
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  }(&*phone, TestFamily::id(f.home), home_addrs()));
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(eventually([&] { return held->entered.load() == 1; })) << logged();

  auto installed = state->installed_node();
  ASSERT_TRUE(installed);
  auto ledger = installed->node.ctx()->ledger;  // shares the node's
  qor_record::ids::DeviceId before_wait, during_wait;
  before_wait.bytes.fill(7);
  during_wait.bytes.fill(9);
  ledger.touch(before_wait, clock->wall_ms());

  auto stop = rt.spawn(state->stop_for_quit(std::chrono::milliseconds(3000)));
  // The ledger as it was is saved before the wait.
  const fs::path counters =
      qor_library::qordir::QorPaths(photos).cache / qor_net::node_files::kPathCountersFile;
  ASSERT_TRUE(eventually([&] {
    auto saved = qor_net::node_files::load_path_ledger(library);
    return saved && saved->last_contact(before_wait).has_value();
  }));
  EXPECT_FALSE(
      qor_net::node_files::load_path_ledger(library)->last_contact(during_wait).has_value());
  ledger.touch(during_wait, clock->wall_ms());
  EXPECT_FALSE(state->running_node());

  // Only the limit on the engine's clock ends the wait: the drop's work
  // holds the node's end.
  EXPECT_FALSE(
      qor_testkit::eventually([&] { return stop.is_finished(); }, std::chrono::milliseconds(200)));
  ASSERT_TRUE(qor_testkit::eventually(
      [&] {
        clock->advance(std::chrono::milliseconds(100));
        return stop.is_finished();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(held->entered.load(), 1);
  EXPECT_FALSE(held->released.load());
  auto stopped = stop.wait_blocking();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(*stopped);
  ASSERT_TRUE(fs::exists(counters));
  auto saved = qor_net::node_files::load_path_ledger(library);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->last_contact(during_wait).has_value());

  // Once the work ends the node finishes.
  auto finished = installed->node.finished();
  held->let_go();
  EXPECT_TRUE(eventually([&] { return finished.borrow(); }));
}

// Weeks at home in Munich around five days in Paris give a trip album; a
// phone asks for it over "qor/fetch/1" as it would.
TEST_F(PhoneToEngine, a_phone_lists_the_engines_albums_and_its_globe) {
  make_online_in_real_time();
  auto library = open_library();
  constexpr std::int64_t kJuly1 = 1'688'169'600'000;
  constexpr std::int64_t kDay = 86'400'000;
  for (std::int64_t d = -20; d < 40; ++d) {
    namespace ix = qor_library::index;
    ix::PhotoRow r;
    r.hash.bytes[0] = static_cast<std::uint8_t>(d + 100);
    r.hash.bytes[31] = 0x5a;
    r.size = 100;
    r.media = 1;
    r.original_name = "p.jpg";
    r.capture_ms = kJuly1 + d * kDay + 43'200'000;
    r.capture_offset_min = 120;
    const bool away = d >= 5 && d < 10;
    r.lat_e7 = away ? 488'566'000 : 481'372'000;
    r.lon_e7 = away ? 23'522'000 : 115'755'000;
    r.status = ix::photo_status::kHere;
    ASSERT_TRUE(library.with_index([&](ix::Index& i) { return i.upsert_photo(r); }));
  }
  state->set_library(library);
  state->link_fetch();
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  make_phone();
  const auto set = state->albums_of(true);
  ASSERT_TRUE(set && !(*set)->rows.empty());
  const auto& album = (*set)->rows.front();
  const auto photo = album.photos.front().first;

  const auto got = run(album_requests(&*phone, TestFamily::id(f.home), home_addrs(),
                                      f.genesis->family(), album.id, photo));
  ASSERT_EQ(got.size(), 4u) << logged();
  namespace kind = qor_transfer::photosource::kind;
  // The album list names the album with its count.
  EXPECT_EQ(got[0].get_uint(qor_cbor::Value(0u)), kind::album_list);
  const auto* listed = got[0].get_u(1) ? got[0].get_u(1)->as_array() : nullptr;
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(listed->size(), (*set)->rows.size());
  const auto* first = (*listed)[0].as_map();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first->get_u(1)->as_text(), album.id);
  EXPECT_EQ(first->get_uint(qor_cbor::Value(6u)), album.photos.size());
  // Its photos, in a page.
  EXPECT_EQ(got[1].get_uint(qor_cbor::Value(0u)), kind::photo_page);
  const auto* items = got[1].get_u(1) ? got[1].get_u(1)->as_array() : nullptr;
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), album.photos.size());
  std::set<std::string> hashes;
  for (const auto& i : *items) {
    const auto h = i.as_map()->get_u(1)->template as_fixed<32>();
    ASSERT_TRUE(h);
    hashes.insert(qor_record::ids::Hash32{*h}.text());
  }
  for (const auto& [h, mark] : album.photos) EXPECT_TRUE(hashes.contains(h.text())) << h.text();
  // The photo's albums name it.
  EXPECT_EQ(got[2].get_uint(qor_cbor::Value(0u)), kind::photo_info);
  const auto* of = got[2].get_u(18) ? got[2].get_u(18)->as_array() : nullptr;
  ASSERT_NE(of, nullptr);
  EXPECT_TRUE(std::any_of(of->begin(), of->end(), [&](const qor_cbor::Value& v) {
    return v.as_text() && *v.as_text() == album.id;
  }));
  // The globe's text is the page's globe, byte for byte.
  EXPECT_EQ(got[3].get_uint(qor_cbor::Value(0u)), kind::globe);
  const auto globe = state->globe(std::nullopt);
  ASSERT_TRUE(globe);
  ASSERT_NE(got[3].get_u(1)->as_text(), nullptr);
  EXPECT_EQ(*got[3].get_u(1)->as_text(), *globe->body);
}

}  // namespace
}  // namespace qor_state::testing
