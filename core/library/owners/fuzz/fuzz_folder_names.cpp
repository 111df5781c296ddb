// Folder owners from inputs as hostile as other devices can write them:
// any names, ties, duplicate identifiers and phone chains that loop or
// point nowhere. Checks the promises of `compute` and that every lookup
// ends.
//
// Input: the first byte chooses the mode.
//   even: records, each an operation byte and its fields:
//     op % 3 == 0  person:  id, added, name
//     op % 3 == 1  folder:  person, owner (high bit: a source), since, name
//     op % 3 == 2  phone:   id, person (0: none), continues (0: none), member
//     a name is a 16-bit big-endian length and that many bytes.
//   odd: a family state, lines of "key<TAB>text value" (a value "#n" is a
//     32-byte byte string beginning with byte n, "=d" the number of the
//     digit d), read through `FolderInputs::from_state`.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "qor/library/names/names.hpp"
#include "qor/library/owners/effective.hpp"

using namespace qor_library::owners;
namespace names = qor_library::names;

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string text() {
    std::size_t len = static_cast<std::size_t>(byte()) << 8;
    len |= byte();
    len = std::min(len, n);
    std::string out(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return out;
  }
};

PersonId person_of(std::uint8_t b) {
  PersonId id;
  id.bytes[0] = b;
  return id;
}
DeviceId device_of(std::uint8_t b) {
  DeviceId id;
  id.bytes[0] = b;
  return id;
}
OrderTriple when(std::uint8_t b) { return OrderTriple{b, 0, std::vector<std::uint8_t>(32, 0)}; }

FolderInputs from_records(Reader r) {
  FolderInputs in;
  while (!r.empty()) {
    const std::uint8_t op = r.byte();
    if (op % 3 == 0) {
      const auto id = person_of(r.byte());
      const auto added = when(r.byte());
      in.persons.push_back(PersonInput{id, r.text(), added});
    } else if (op % 3 == 1) {
      const auto p = person_of(r.byte());
      const std::uint8_t o = r.byte();
      FolderOwner owner = (o & 0x80) ? FolderOwner([&] {
        SourceId s;
        s.bytes[0] = o & 0x7f;
        return s;
      }())
                                     : FolderOwner(device_of(o));
      const auto since = when(r.byte());
      in.devices.push_back(DeviceFolderInput{p, owner, r.text(), since});
    } else {
      PhoneInput phone{device_of(r.byte()), std::nullopt, std::nullopt, {}};
      if (const std::uint8_t p = r.byte()) phone.person = person_of(p);
      if (const std::uint8_t c = r.byte()) phone.continues = device_of(c);
      phone.member = when(r.byte());
      in.phones.push_back(phone);
    }
  }
  return in;
}

FolderInputs from_state_lines(std::string_view text) {
  qor_record::state::State state;
  qor_record::entry::OrderKey at;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view value = line.substr(tab + 1);
    ++at.wall;
    if (value.size() == 2 && value[0] == '#') {
      std::array<std::uint8_t, 32> bytes{};
      bytes[0] = static_cast<std::uint8_t>(value[1]);
      state.set(std::string(line.substr(0, tab)), qor_cbor::Value(bytes), at);
    } else if (value.size() == 2 && value[0] == '=') {
      state.set(
          std::string(line.substr(0, tab)),
          qor_cbor::Value(static_cast<std::uint64_t>(static_cast<unsigned char>(value[1]) - '0')),
          at);
    } else {
      state.set(std::string(line.substr(0, tab)), qor_cbor::Value(value), at);
    }
  }
  return FolderInputs::from_state(state);
}

std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

void check_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || utf16_units(name) > 40) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Reader r{data + 1, size - 1};
  const FolderInputs in =
      (data[0] & 1) == 0
          ? from_records(r)
          : from_state_lines(std::string_view(reinterpret_cast<const char*>(r.p), r.n));
  const EffectiveFolders f = EffectiveFolders::compute(in);

  // Fewer than 9999 inputs: every number fits, so names are unique.
  std::set<std::string> keys;
  for (const auto& [id, name] : f.persons()) {
    check_name(name);
    if (names::is_reserved_top(name)) std::abort();
    if (!keys.insert(names::name_key(name)).second && in.persons.size() < 9999) std::abort();
    if (f.person_by_folder(name) != id && in.persons.size() < 9999) std::abort();
  }
  std::set<std::pair<PersonId, std::string>> device_keys;
  for (const auto& [key, name] : f.devices()) {
    check_name(name);
    if (!device_keys.emplace(key.first, names::name_key(name)).second && in.devices.size() < 9999)
      std::abort();
    (void)f.phone_by_folder(key.first, name);
    if (const SourceId* s = key.second.source()) (void)f.source_folders(*s);
  }
  for (const auto& [id, phone] : f.phones()) {
    (void)f.phone_root(id);
    const auto chain = f.phones_sharing(id);
    if (chain.empty() || chain.size() > f.phones().size() + 1) std::abort();
    if (phone.person) (void)f.phone_folder(*phone.person, id);
  }
  if (!EffectiveFolders::device_moves(f, f).empty()) std::abort();
  return 0;
}
