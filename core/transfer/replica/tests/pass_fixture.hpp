#pragma once
// A pull pass on a real library against a real serving handler on
// 127.0.0.1 or a scripted sender: starting it, waiting for its end, and
// what the serving side saw of it.

#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/transfer/replica/pass.hpp"
#include "receive_fixture.hpp"

namespace replica_test {

using PassResult = std::expected<PullReport, PullError>;

class PassTest : public ReceiveTest {
 protected:
  void TearDown() override {
    for (auto* h : {&pass}) {
      if (h->valid() && !h->is_finished()) h->abort();
    }
    if (serving.valid() && !serving.is_finished()) serving.abort();
    ReceiveTest::TearDown();
  }

  // A photo of the sender: a file in its folder, listed as an item.
  ReplicaItem sender_photo(std::uint32_t seed, std::string rel) {
    const std::string bytes = photo_bytes(seed);
    const fs::path file = sender_dir.path() / ("photo" + std::to_string(seed) + ".jpg");
    qor_testkit::write_file(file, bytes);
    ReplicaItem it;
    it.hash = qor_record::crypto::blake3_256(bytes);
    it.size = bytes.size();
    it.rel_path = std::move(rel);
    it.capture_ms = 1'714'557'600'000;
    it.capture_local = "2024-05-01T10:00:00.000";
    source->items.push_back(it);
    source->originals[it.hash] = file;
    return it;
  }
  // A real serving side on the pair's connection.
  void serve(std::uint8_t own = role::photo_home) {
    auto obs = std::make_shared<const std::function<void(const ReplicaEvent&)>>(
        [this](const ReplicaEvent& e) { events.push_back(e); });
    const auto h = ReplicaHandler(own, source, pair.clock).with_observer(obs);
    serving = qor_async::spawn(pair.ioc.get_executor(), h.serve(std::move(*pair.home)));
    pair.home.reset();
  }
  // A progress callback that keeps every report in `progress_seen`.
  Progress progress_keeper() {
    auto seen = progress_seen;
    return std::make_shared<const std::function<void(const PullReport&)>>(
        [seen](const PullReport& r) { seen->push_back(r); });
  }
  // Runs `op` as the pass; it has taken the pulling side's session.
  void start_op(asio::awaitable<PassResult> op) {
    pair.puller.reset();
    pass = qor_async::spawn(pair.ioc.get_executor(), std::move(op));
  }
  // Starts a pass on the pulling side's session: `pull_with` without a
  // start, else `run_pull` with it.
  void start(PullOptions options, std::optional<rm::ReplicaStart> s = std::nullopt) {
    log.clear();
    Progress progress = progress_keeper();
    auto op =
        s ? run_pull(std::move(*pair.puller), std::move(options), std::move(*s), *lib, pair.pclock,
                     progress)
          : pull_with(std::move(*pair.puller), std::move(options), *lib, pair.pclock, progress);
    pair.puller.reset();
    pass = qor_async::spawn(pair.ioc.get_executor(), std::move(op));
  }
  // The pass's end. The bound only stops a pass that hangs: over the lossy
  // link, whose losses are found on real time, a pass on a busy machine
  // under the sanitizers took over 30 s.
  PassResult finished() {
    const auto until = std::chrono::steady_clock::now() + 300s;
    while (!pass.is_finished() && std::chrono::steady_clock::now() < until) pair.pump(5ms);
    if (!pass.is_finished()) throw std::runtime_error("the pass did not end");
    auto r = pass.wait_blocking();
    if (!r) throw std::runtime_error("the pass failed: " + r.error().message());
    return std::move(*r);
  }
  // The pass's end against a scripted sender, which never closes: the
  // pulling side's clock passes each close wait once pass_end was sent.
  PassResult finished_with(const ScriptedSender& sender) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!pass.is_finished() && std::chrono::steady_clock::now() < until) {
      pair.pump(5ms);
      if (!sender.got.empty() && type_of(sender.got.back()) == rm::kind::pass_end) {
        pair.pclock->advance(kCloseWait);
      }
    }
    return finished();
  }
  // A pass against the real serving side, on a fresh connection.
  PassResult pull_served(PullOptions options, std::optional<rm::ReplicaStart> s = std::nullopt) {
    events.clear();
    if (!pair.home) pair.connect(kMirrorCode);
    serve();
    start(std::move(options), std::move(s));
    return finished();
  }
  template <class E>
  std::vector<E> seen_of() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  // The sender's pass_end, as its serving side reported it.
  rm::PassEnd sender_pass_end() {
    const auto ended = seen_of<event::PassEnded>();
    if (ended.size() != 1) throw std::runtime_error("no single pass_end at the sender");
    return ended[0].pass_end;
  }
  // This computer as a Mirror (of no complete copy yet when `first`),
  // reaching the sender on `path`.
  PullOptions mirror_options(bool first = false, PathClass path = PathClass::direct) {
    PullOptions o;
    o.mirror = mirror();
    o.first_copy = first;
    o.path_probe = std::make_shared<const std::function<PathClass(const DeviceId&, PathClass)>>(
        [path](const DeviceId&, PathClass) { return path; });
    return o;
  }
  ComputerMirror mirror() { return ComputerMirror::make(*lib, clock); }
  // The changes the Mirror's guard noted as applied within its hour.
  std::uint64_t changes_noted() {
    const fs::path file =
        lib->paths().cache / std::string(qor_roles::computer_plan::changes::kGuardFile);
    if (!fs::exists(file)) return 0;
    auto parsed = qor_roles::usb::guard::parse_guard_file(qor_testkit::read_file(file), file);
    if (!parsed) throw std::runtime_error("the guard file does not read");
    std::uint64_t n = 0;
    for (const auto& r : parsed->recent) n += r.n;
    return n;
  }
  std::vector<qor_testkit::LoggedEvent> asking() const {
    return log.with_message("replica pass: asking");
  }

  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_");
  qor_testkit::TempDir sender_dir{"qor-replica-sender"};
  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
  std::vector<ReplicaEvent> events;
  std::shared_ptr<std::vector<PullReport>> progress_seen =
      std::make_shared<std::vector<PullReport>>();
  qor_async::JoinHandle<PassResult> pass;
  qor_async::JoinHandle<void> serving;
};

}  // namespace replica_test
