// The kept albums' sessions over the running node.

#include "qor/net/codes/alpn.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/roles/viewer/kept_albums.hpp"
#include "qor/roles/viewer_kept/library_copies.hpp"
#include "qor/transfer/replica/confirm.hpp"
#include "qor/transfer/replica/viewer.hpp"

namespace qor_roles::viewer {

namespace {

using qor_net::session::Session;

// The scope of the kept albums' pull and of its confirmation.
constexpr std::uint64_t kKeptScope = 4;

// An instance serves one request: pull_kept and confirm_held both give session_ away with
// std::move, so whichever runs first uses it up and a further request needs a new dial.
class NodeKeptSession final : public KeptSession {
 public:
  NodeKeptSession(Session session, Library library, qor_clock::SharedClock clock)
      : session_(std::move(session)), library_(std::move(library)), clock_(std::move(clock)) {}

  // Runs the copy over the session and hands back the transfer's report or error unchanged. The
  // library and clock are passed as the members they are, since only the session is spent.
  asio::awaitable<std::expected<PullReport, PullError>> pull_kept(
      std::vector<qor_roles::viewer_kept::KeptWant> wants, std::vector<std::string> albums,
      qor_transfer::replica::Progress progress) override {
    // The kept plan and the transfer layer each have a KeptWant type of their own, so each want
    // goes through library_want, one for one and in the same order.
    std::vector<qor_transfer::replica::KeptWant> in_library;
    in_library.reserve(wants.size());
    for (const auto& want : wants) in_library.push_back(qor_roles::viewer_kept::library_want(want));
    auto pulling = qor_transfer::replica::pull_kept(std::move(session_), library_, clock_,
                                                    std::move(in_library), std::move(albums),
                                                    std::move(progress));
    co_return co_await std::move(pulling);
  }

  // The confirmation names kKeptScope; the hashes it returns are what remove_unwanted takes as
  // held, and a copy outside that set stays.
  asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_held(
      std::vector<Hash32> hashes) override {
    auto asking = qor_transfer::replica::confirm_held_scope(std::move(session_), std::move(hashes),
                                                            kKeptScope);
    co_return co_await std::move(asking);
  }

 private:
  Session session_;
  Library library_;
  qor_clock::SharedClock clock_;
};

}  // namespace

KeptDial node_kept_dial(qor_net::node::Node node, Library library, qor_clock::SharedClock clock,
                        DeviceId home) {
  // The closure owns its node, library and clock, so it can be called after node_kept_dial has
  // returned, and each call dials a new session. The coroutine reads these captures through the
  // closure, so the closure must stay alive until the awaitable has finished.
  return [node = std::move(node), library = std::move(library), clock = std::move(clock),
          home]() -> asio::awaitable<std::expected<std::unique_ptr<KeptSession>, PullError>> {
    using Out = std::expected<std::unique_ptr<KeptSession>, PullError>;
    auto dialling = qor_net::session::dial(*node.ctx(), home, qor_net::codes::Alpn::replica);
    auto session = co_await std::move(dialling);
    if (!session) co_return Out(std::unexpect, PullError::net(std::move(session.error())));
    co_return Out(std::make_unique<NodeKeptSession>(std::move(*session), library, clock));
  };
}

}  // namespace qor_roles::viewer
