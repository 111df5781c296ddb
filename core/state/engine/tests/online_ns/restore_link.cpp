// A restore request into an empty folder on an engine state whose node
// settings bind 0.0.0.0, run inside a network namespace the test made:
// prints the answer's "state", "id" and "link", each address the link
// carries as "addr A:P", the family and computer it names, and writes the
// QR drawing to OUT_DIR/qr.svg. The wait is cancelled before the end.
//   qor-api-restore-link OUT_DIR
#include <fstream>
#include <iostream>
#include <string>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/crypto/links/fields.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/key_store.hpp"

int main(int argc, char** argv) {
  using namespace qor_state;
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::cerr << "usage: qor-api-restore-link OUT_DIR\n";
    return 2;
  }
  const fs::path out(argv[1]);
  fs::create_directories(out / "Photos");
  qor_async::Runtime rt{{.workers = 2, .blocking_threads = 2}};

  qor_engine::EngineStateConfig c;
  c.clock = qor_clock::SystemClock::shared();
  c.computer_name = "Kitchen";
  c.app_data = out / "app";
  c.keys_folder = out / "app" / "keys";
  c.events = std::make_shared<qor_api::events::EventBus>(c.clock);
  c.node.bind_ipv4 = 0;
  c.node.port = 0;
  c.node.further_ports = 0;
  c.node.node_switch = false;
  auto state = EngineState::create(std::move(c));

  std::array<std::uint8_t, 16> raw{};
  raw.fill(0x2a);
  const auto words = *qor_crypto::recovery::RecoverySecret::from_bytes(raw);
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view w : words.to_words().words()) list.push_back(std::string(w));
  nlohmann::json body{{"removal_reason", "lost_or_stolen"},
                      {"folder", (out / "Photos").string()},
                      {"recovery_words", list}};
  EngineState::FolderCheck writable = [](const std::string&) {
    return std::expected<nlohmann::json, qor_api::errors::ApiError>(
        nlohmann::json{{"writable", true}});
  };
  auto answer = rt.spawn(state->setup_restore(std::move(body), writable)).wait_blocking();
  if (!answer) {
    std::cout << "the request's task failed" << std::endl;
    return 1;
  }
  if (!*answer) {
    std::cout << "error " << answer->error().body() << std::endl;
    return 1;
  }
  const nlohmann::json& live = **answer;
  std::cout << "state " << live.value("state", "") << "\n"
            << "id " << live.value("restore_id", "") << "\n"
            << "link " << live.value("link", "") << "\n";
  std::ofstream(out / "qr.svg") << live.value("qr_svg", "");
  auto fields =
      qor_crypto::qr::Fields::read(live.value("link", ""), qor_crypto::qr::LinkKind::reconnect);
  if (fields) {
    for (const auto& a : fields->addresses) std::cout << "addr " << a.text() << "\n";
    std::cout << "family " << fields->family.text() << "\n"
              << "words_family " << words.family_id().text() << "\n";
  } else {
    std::cout << "the link does not read back: " << fields.error().message() << "\n";
  }
  std::cout.flush();

  state->setup_restore_cancel();
  auto ended = rt.spawn(state->end_restore_wait()).wait_blocking();
  std::cout << "ended " << (ended && *ended ? "yes" : "no") << std::endl;
  return 0;
}
