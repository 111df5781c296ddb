// The welcome the Photo home sends a new member, read from the record.

#include <algorithm>
#include <utility>

#include "qor/net/family/membership.hpp"
#include "qor/net/pairing/welcome.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_net::pairing {

namespace body = qor_record::body;

// Counts how many leading sizes fit. For 40, 50, 30 and a limit of 100 the total reaches 90, then
// 30 exceeds the 10 left, so the result is 2; a smaller size after that is not considered. total
// never exceeds limit, so the subtraction cannot wrap.
std::size_t entries_within(std::span<const std::size_t> sizes, std::size_t limit) {
  std::size_t total = 0;
  std::size_t n = 0;
  for (const std::size_t size : sizes) {
    if (size > limit - total) break;
    total += size;
    ++n;
  }
  return n;
}

// Gathers what a new member needs to build its record: its certificate, the way up to a family
// root, the genesis and the membership entries. The member must already be in the record, since a
// missing certificate is an error.
std::expected<msg::PairWelcome, PairingError> build_welcome(const PairingCtx& ctx,
                                                            const DeviceId& member,
                                                            const std::optional<PersonId>& person) {
  // Collected before the read begins, so the announce callback does not run inside the record's
  // read.
  std::vector<std::string> addresses;
  if (ctx.announce) {
    for (const SocketAddr& a : ctx.announce()) addresses.push_back(addrbook::addr_text(a));
  }

  return ctx.record.read(
      [&](const FamilyRecord& record) -> std::expected<msg::PairWelcome, PairingError> {
        msg::PairWelcome w;
        auto cert = family::member_cert(record, member);
        if (!cert)
          return std::unexpected(PairingError::internal("no certificate for the new member"));
        auto verified = qor_record::cert::MemberCert::verify(*cert);
        if (!verified) return std::unexpected(PairingError::internal(verified.error().message()));
        const auto roots = family::family_roots(record);
        // A certificate signed by a family root needs nothing above it and the chain stays empty.
        // Otherwise the signer's own chain is sent, so that the new device can follow it up to the
        // root.
        if (std::ranges::find(roots, verified->signer) == roots.end()) {
          auto chain = family::cert_chain(record, verified->signer);
          if (!chain) return std::unexpected(PairingError::internal(chain.error().message()));
          w.chain = std::move(*chain);
        }
        auto genesis = family::genesis_entry(record);
        if (!genesis) return std::unexpected(PairingError::internal("no genesis entry"));
        w.member_cert = std::move(*cert);
        w.genesis.assign(genesis->bytes().begin(), genesis->bytes().end());

        // These travel in a list of their own, outside the size limit below, so a long membership
        // history cannot push them out. Replacements the record holds but has not applied are left
        // out.
        for (const Entry& e : record.all_entries()) {
          if (e.type() == body::code::kRecoveryKeyReplaced && record.is_applied(e)) {
            w.recovery_key_entries.emplace_back(e.bytes().begin(), e.bytes().end());
          }
        }

        // Author by author from seq 1, up to the first entry past the cut.
        std::vector<const Entry*> membership;
        // Runs parallel to membership: sizes[i] belongs to membership[i], so the count from
        // entries_within can index both.
        std::vector<std::size_t> sizes;
        for (const auto& line : record.summary()) {
          for (const Entry* e : record.entries_between(line.log, 1, std::nullopt)) {
            if (!body::code::is_membership(e->type())) continue;
            membership.push_back(e);
            sizes.push_back(e->bytes().size());
          }
        }
        // The limit covers the authors together, in summary order. Once it is reached, the rest of
        // that author's entries and those of later authors are left out.
        const std::size_t keep = entries_within(sizes, kWelcomeEntryBytes);
        w.entries.reserve(keep);
        for (std::size_t i = 0; i < keep; ++i) {
          w.entries.emplace_back(membership[i]->bytes().begin(), membership[i]->bytes().end());
        }

        if (person) {
          w.person = *person;
          // A person without a stored text name is still sent by id; just the name stays unset.
          const auto* slot = record.state().slot(qor_record::state::keys::person(*person, "name"));
          if (slot != nullptr && slot->value.as_text() != nullptr) {
            w.person_name = *slot->value.as_text();
          }
        }
        w.addresses = std::move(addresses);
        // The joining device raises its own clock to this value in into_record, unless it lies
        // more than 24 hours ahead.
        w.clock = record.latest_hlc();
        return w;
      });
}

}  // namespace qor_net::pairing
