/*
 * Builds the family in steps: keys and genesis first, then a whole copy opened over the genesis
 * alone, then the members, written through the same path that tests use later. Every write goes
 * through try_write, which moves the shared manual clock and appends to the whole copy. Records
 * for other devices are made by copying the chains out of that copy, so they hold what was written
 * up to that moment and do not follow later writes.
 */
#include "qor/net/testfamily/test_family.hpp"

#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_net::testfamily {

namespace {

PersonId person_of(std::uint8_t b) {
  PersonId p;
  p.bytes.fill(b);
  return p;
}

// Throws on failure, so the constructor's initialiser list gets a genesis that is there and other
// methods can dereference it unchecked.
std::optional<Entry> make_genesis(const Key& root, const qor_clock::Clock& clock) {
  auto g = qor_record::record::make_genesis(root, "The Family", clock);
  if (!g) throw std::runtime_error("genesis: " + g.error().message());
  return *g;
}

}  // namespace

Key key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return Key::from_seed(s);
}

qor_crypto::device::SharedDeviceKeys device_keys(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return qor_crypto::device::DeviceRootSecret::from_bytes(s).device_keys();
}

// The device id is the public key itself, so it can be derived from a key with no lookup.
DeviceId id_of(const Key& k) { return DeviceId{k.public_key()}; }

// Members initialise in their declared order, not the order written here: clock and root must stay
// declared before genesis, which reads both.
TestFamily::TestFamily(Options options)
    : clock(qor_clock::ManualClock::shared(options.wall_ms)),
      root(options.root_seed_bytes ? Key::from_seed(*options.root_seed_bytes)
                                   : key(options.root_seed)),
      person(person_of(0xA1)),
      genesis(make_genesis(root, *clock)),
      registry_(std::move(options.registry)) {
  // whole_ is still null while record_for runs, so chains() yields only the genesis under the
  // root's id.
  whole_ = std::make_unique<FamilyRecord>(record_for(id(home)));
  if (!options.members) return;
  // The root admits the Photo home first, because the home signs and writes the additions that
  // follow.
  write(root, {device_added(root, home, kPhotoHome)});
  // The person comes before the phone in this list, since the phone's entry names that person as
  // its owner.
  write(home, {qor_record::body::PersonAdded{person, "Anna", "Anna", {"photos"}, false}.item(),
               device_added(home, mirror, kMirror), device_added(home, viewer, kViewer),
               device_added(home, phone, kPhone, person)});
}

std::expected<std::vector<Entry>, std::string> TestFamily::try_write(const Key& author,
                                                                     std::vector<Item> items) {
  // The clock moves even when the append is then refused.
  clock->advance(std::chrono::milliseconds(1));
  auto written = whole_->append(author, items, *clock);
  if (!written) return std::unexpected(written.error().message());
  return std::move(*written);
}

std::vector<Entry> TestFamily::write(const Key& author, std::vector<Item> items) {
  auto written = try_write(author, std::move(items));
  if (!written) throw std::runtime_error("write refused: " + written.error());
  return std::move(*written);
}

std::vector<std::uint8_t> TestFamily::cert(const Key& signer, const Key& device, std::uint64_t role,
                                           std::optional<PersonId> owner) const {
  qor_record::cert::MemberCert c;
  c.family = genesis->family();
  c.subject = id(device);
  // Every byte is the first byte of the device's id. device_added fills xkey the same way, so
  // entry and certificate agree.
  c.box.fill(id(device).bytes[0]);
  c.role = role;
  c.platform = platform_for(role);
  c.person = owner;
  // Callers build the certificate before write() moves the clock, so it is dated at least a
  // millisecond before the entry that carries it.
  c.issued = {clock->wall_ms(), 0};
  c.perms = qor_record::body::member_permissions();
  auto bytes = c.sign(signer);
  if (!bytes) throw std::runtime_error("certificate not signed");
  return std::move(*bytes);
}

Item TestFamily::device_added(const Key& signer, const Key& device, std::uint64_t role,
                              std::optional<PersonId> owner) const {
  // The default is settled before cert() is called, so the entry and its certificate name the same
  // person.
  if (role == kPhone && !owner) owner = person;
  qor_record::body::DeviceAdded b;
  b.device = id(device);
  b.xkey.fill(id(device).bytes[0]);
  b.role = role;
  b.name = "device " + id(device).short_text();
  b.person = owner;
  b.permissions = qor_record::body::member_permissions();
  b.platform = platform_for(role);
  b.cert = cert(signer, device, role, owner);
  if (role == kPhone) b.folder = "Phone " + id(device).short_text();
  return b.item();
}

Item TestFamily::removal(const DeviceId& device, std::uint64_t reason, std::uint64_t cut_seq) {
  return qor_record::body::DeviceRemoved{device, reason, cut_seq}.item();
}

std::vector<Item> TestFamily::bulk_items(std::size_t n, std::size_t first) {
  std::vector<Item> items;
  items.reserve(n);
  for (std::size_t i = first; i < first + n; ++i) {
    qor_record::ids::Hash32 photo{};
    // Spreads the index over the first eight bytes, lowest first, so different indexes give
    // different photos: 258 gives 2, 1, then zeros.
    for (std::size_t b = 0; b < 8; ++b) photo.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    photo.bytes[31] = 0x30;
    qor_record::body::LocationEstimate place;
    place.photos = {photo};
    // The remainders keep the coordinates below 900,000,000 and 1,800,000,000. Index 900,000,005
    // gives 5 and 900,000,005.
    place.place.place = qor_record::body::HandPlace::Point{
        static_cast<std::int64_t>(i % 900'000'000), static_cast<std::int64_t>(i % 1'800'000'000)};
    items.push_back(place.item());
  }
  return items;
}

std::vector<Entry> TestFamily::bulk(const Key& author, std::size_t n, std::size_t per_call) {
  std::vector<Entry> out;
  out.reserve(n);
  // With n 2500 and per_call 1000 this writes 1000, 1000 and 500, starting at indexes 0, 1000 and
  // 2000. A later bulk() starts at 0 again and names the same photos. per_call must be above zero
  // for the loop to advance.
  for (std::size_t done = 0; done < n;) {
    const std::size_t take = std::min(per_call, n - done);
    auto written = write(author, bulk_items(take, done));
    out.insert(out.end(), written.begin(), written.end());
    done += take;
  }
  return out;
}

qor_record::record::RecordIdentity TestFamily::identity(const DeviceId& me, bool phone_mode) const {
  return {phone_mode, genesis->family(), genesis->hash(), me};
}

std::vector<std::pair<DeviceId, std::vector<Entry>>> TestFamily::chains() const {
  std::vector<std::pair<DeviceId, std::vector<Entry>>> out;
  // True only while the constructor is making the first record.
  if (!whole_) {
    out.emplace_back(id(root), std::vector<Entry>{*genesis});
    return out;
  }
  for (const auto& [author, chain] : whole_->chains()) out.emplace_back(author, chain);
  return out;
}

FamilyRecord TestFamily::record_for(const DeviceId& me,
                                    std::unique_ptr<qor_record::store::LogStorage> storage) const {
  if (!storage) storage = std::make_unique<qor_record::store::MemoryStorage>();
  qor_record::store::LoadedLogs loaded;
  for (auto& [author, chain] : chains()) {
    if (auto ok = storage->append(genesis->family(), author, chain); !ok) {
      throw std::runtime_error("the test storage refused the family's entries");
    }
    // Moved only after the storage has taken the chain, since append reads it. The storage and the
    // loaded logs must hold the same entries when the record opens.
    loaded.chains[author] = std::move(chain);
  }
  return FamilyRecord::open(identity(me), std::move(storage), std::move(loaded), clock->wall_ms(),
                            registry_);
}

// Unlike record_for, nothing is loaded beforehand: each chain goes through receive() as raw bytes,
// in author key order. An author's entries can therefore arrive before the chain that admits that
// author, so recheck_held runs once, after the last chain is in.
FamilyRecord TestFamily::phone_record(const DeviceId& me) const {
  auto record = FamilyRecord::make(identity(me, true),
                                   std::make_unique<qor_record::store::MemoryStorage>(), registry_);
  for (const auto& [author, chain] : chains()) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const Entry& e : chain) bytes.emplace_back(e.bytes().begin(), e.bytes().end());
    record.receive(author, bytes, std::nullopt, clock->wall_ms());
  }
  record.recheck_held(clock->wall_ms());
  return record;
}

}  // namespace qor_net::testfamily
