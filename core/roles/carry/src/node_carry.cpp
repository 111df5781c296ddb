// The carry pulls over the running node and the open library, and the
// readings of the family record they make.

#include "qor/net/codes/alpn.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/roles/carry/carry_pulls.hpp"
#include "qor/transfer/replica/pass.hpp"

namespace qor_roles::carry {

namespace {

using qor_library::core::Library;
using qor_net::node::Node;
using qor_net::session::Session;
using qor_record::ids::PersonId;

// One pull over a session that is already open. It has its own handles to the library, clock and
// record, so it does not point back into the round that made it.
class NodeCarryPull final : public CarryPull {
 public:
  NodeCarryPull(Session session, Library library, qor_clock::SharedClock clock,
                qor_net::shared::SharedRecord record)
      : session_(std::move(session)),
        library_(std::move(library)),
        clock_(std::move(clock)),
        record_(std::move(record)) {}

  asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress) override {
    // Moves the session and so uses up this object: a second run would start from a moved-from
    // session. The hook built here looks at the record again for each phone it is asked about, so
    // a change of membership during the pull counts from the next question on.
    auto pulling = qor_transfer::replica::pull_carry(std::move(session_), library_, clock_,
                                                     phone_person(record_), std::move(progress));
    co_return co_await std::move(pulling);
  }

 private:
  Session session_;
  Library library_;
  qor_clock::SharedClock clock_;
  qor_net::shared::SharedRecord record_;
};

// Ties the abstract round to the real node and library. Its members are strong handles, so both
// stay alive as long as this object does; whoever holds it across a wait keeps them open.
class NodeCarryRound final : public CarryRound {
 public:
  NodeCarryRound(Node node, Library library, qor_clock::SharedClock clock)
      : node_(std::move(node)), library_(std::move(library)), clock_(std::move(clock)) {}

  std::optional<Role> own_role() const override {
    const auto& ctx = node_.ctx();
    // The role is worked out inside the read and only the result leaves it, so no reference into
    // the record outlives the call.
    return ctx->record.read(
        [&](const auto& record) { return qor_net::family::member_role(record, ctx->device); });
  }

  std::vector<std::pair<DeviceId, std::string>> viewers() const override {
    // The full qualification is needed: inside the class the plain name finds this member, which
    // takes no argument, and hides the free functions.
    return qor_roles::carry::viewers(node_);
  }

  qor_async::broadcast::Receiver<DeviceId> subscribe_peers() const override {
    return node_.subscribe_peers();
  }

  asio::awaitable<std::expected<std::unique_ptr<CarryPull>, PullError>> dial(
      const DeviceId& viewer) override {
    using Out = std::expected<std::unique_ptr<CarryPull>, PullError>;
    auto dialling = qor_net::session::dial(*node_.ctx(), viewer, qor_net::codes::Alpn::replica);
    auto session = co_await std::move(dialling);
    // A failed dial is wrapped as a network error. It is therefore not a refusal to pull_viewer,
    // which puts the Viewer among the retries.
    if (!session) co_return Out(std::unexpect, PullError::net(std::move(session.error())));
    co_return Out(std::make_unique<NodeCarryPull>(std::move(*session), library_, clock_,
                                                  node_.ctx()->record));
  }

  void save_addresses() override {
    qor_net::node_files::save_addresses(library_, node_.address_book());
  }

 private:
  Node node_;
  Library library_;
  qor_clock::SharedClock clock_;
};

}  // namespace

std::vector<std::pair<DeviceId, std::string>> viewers(const qor_record::state::State& state,
                                                      const DeviceId& me) {
  std::vector<std::pair<DeviceId, std::string>> out;
  for (const auto& d : state.devices()) {
    // The list also holds devices that are not current members, and this computer itself, which
    // must not dial itself.
    if (!d.member || d.id == me) continue;
    // The state stores the role as a plain number. Comparing numbers passes over a code that
    // matches no known role, without casting it to the enum.
    if (d.role_code != static_cast<std::uint64_t>(Role::viewer)) continue;
    out.emplace_back(d.id, d.name.value_or(""));
  }
  return out;
}

std::vector<std::pair<DeviceId, std::string>> viewers(const Node& node) {
  const auto& ctx = node.ctx();
  // The list is built under the record's lock and returned as owned ids and names. The pulls that
  // follow can take long and do not hold the lock.
  return ctx->record.read([&](const auto& r) { return viewers(r.state(), ctx->device); });
}

qor_transfer::replica::PhoneHook phone_person(qor_net::shared::SharedRecord record) {
  // The hook owns its handle to the record, so it stays usable after the caller's handle is gone.
  return std::make_shared<const std::function<std::optional<PersonId>(const DeviceId&)>>(
      [record = std::move(record)](const DeviceId& device) {
        // The return type is spelled out because the branches return different types, from which
        // none could be deduced.
        return record.read([&](const auto& r) -> std::optional<PersonId> {
          // A device that is no current member has no role, which also differs from phone, so one
          // comparison covers both cases.
          if (qor_net::family::member_role(r, device) != Role::phone) return std::nullopt;
          return r.state().device_person(device);
        });
      });
}

std::unique_ptr<CarryRound> node_carry_round(Node node, Library library,
                                             qor_clock::SharedClock clock) {
  return std::make_unique<NodeCarryRound>(std::move(node), std::move(library), std::move(clock));
}

asio::awaitable<void> run_carry_pulls(qor_library::core::WeakLibrary library,
                                      qor_net::node::WeakNode node, CarryEnv env) {
  // Captures weak handles, so the waiting task does not keep the node or the library open. The
  // clock is copied out here, before `env` is moved away below.
  CarryUpgrade upgrade = [library = std::move(library), node = std::move(node),
                          clock = env.clock]() -> std::unique_ptr<CarryRound> {
    auto strong_node = node.upgrade();
    auto strong_library = library.upgrade();
    // Both are needed. If only one could be upgraded, its strong handle is released on return, and
    // the null result ends the task at its next round.
    if (!strong_node || !strong_library) return nullptr;
    return node_carry_round(std::move(*strong_node), std::move(*strong_library), clock);
  };
  return run_carry_pulls_with(std::move(upgrade), std::move(env));
}

}  // namespace qor_roles::carry
