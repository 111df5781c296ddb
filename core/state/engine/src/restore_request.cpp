// The restore request of first start. A folder that holds the family's
// library is restored from at once, once the words are checked against
// its record; any other folder waits for one of the family's phones to
// hand over the whole record.
//
// The tries of typed words are counted before the words are read; they are
// taken back when the words fit, or when there is no record to check them
// against (the phone's copy checks them then).
#include <utility>

#include "qor/api/fields/fields.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/family_code/family_code.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/qrcode/qr_svg.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/recovery_key.hpp"
#include "qor/state/engine/restore_wait.hpp"
#include "qor/text/properties.hpp"

namespace qor_state {

namespace {

namespace fs = std::filesystem;
namespace rk = recovery_key;
using qor_crypto::recovery::RecoverySecret;
using qor_record::ids::FamilyId;
using Answer = std::expected<nlohmann::json, ApiError>;

struct Fields {
  qor_state::online::RemovalReason reason = qor_state::online::RemovalReason::lost_or_stolen;
  std::string folder;
  std::optional<FamilyId> code;
};

// Checks the reason, then the folder, then the code, and reports only the first one that fails.
std::expected<Fields, ApiError> read_fields(const nlohmann::json& body) {
  Fields out;
  const auto member = [&](std::string_view key) -> const nlohmann::json* {
    // A body that is no object reads as one without members, so it is refused for its missing
    // removal_reason.
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };

  const auto* reason = member("removal_reason");
  // Compared as JSON values: a number or a null equals neither word and ends in the refusal below,
  // so the default in Fields is not used for a missing reason.
  if (reason != nullptr && *reason == "lost_or_stolen") {
    out.reason = qor_state::online::RemovalReason::lost_or_stolen;
  } else if (reason != nullptr && *reason == "sold_or_replaced") {
    out.reason = qor_state::online::RemovalReason::sold_or_replaced;
  } else {
    return std::unexpected(
        ApiError::bad_field("removal_reason", "must be lost_or_stolen or sold_or_replaced"));
  }

  const auto* folder = member("folder");
  if (folder == nullptr || !folder->is_string() ||
      qor_text::trim_white_space(folder->get_ref<const std::string&>()).empty()) {
    return std::unexpected(ApiError::bad_field("folder", "required"));
  }
  // The folder the request names is the trimmed text: " /photos" would
  // otherwise be a folder under the engine's working folder.
  out.folder = std::string(qor_text::trim_white_space(folder->get_ref<const std::string&>()));
  // Its family.json is read before the folder check runs: a path that would
  // reach the file calls as another folder than the one typed stops here.
  if (auto unusable = qor_api::fields::unusable_path(out.folder, "folder")) {
    return std::unexpected(std::move(*unusable));
  }

  // The reason tells the caller what is wrong with the code: "malformed" for a blank or non-text
  // value, otherwise the parser's own word.
  const auto code_refused = [](std::string_view reason_word) {
    return ApiError::validation_failed("family_code")
        .with_details({{"reason", reason_word}, {"field", "family_code"}});
  };
  // The code is optional, and null counts as left out. A blank string does not: it is refused, so
  // that a code typed badly is not silently ignored.
  if (const auto* code = member("family_code"); code != nullptr && !code->is_null()) {
    if (!code->is_string() ||
        qor_text::trim_white_space(code->get_ref<const std::string&>()).empty()) {
      return std::unexpected(code_refused("malformed"));
    }
    auto parsed = qor_family_code::parse(code->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(code_refused(parsed.error().code()));
    out.code = *parsed;
  }
  return out;
}

// The typed words leave the body as soon as they are read.
void wipe_words(nlohmann::json& body) {
  if (!body.is_object()) return;
  auto it = body.find("recovery_words");
  if (it == body.end() || !it->is_array()) return;
  for (auto& w : *it) {
    if (!w.is_string()) continue;
    // The reference reaches the body's own string; filling a copy would leave the typed word in
    // the body. The length stays, only the characters become zero.
    auto& text = w.get_ref<std::string&>();
    std::fill(text.begin(), text.end(), '\0');
  }
}

// What the folder's family.json says of its family; none when the file is
// absent or cannot be read.
struct FolderFamily {
  std::string family;
  std::string genesis;
};

std::optional<FolderFamily> folder_family(const fs::path& folder) {
  auto read =
      qor_library::qordir::read_json_value(qor_library::qordir::QorPaths(folder).family_json);
  // A failed read, an absent file and a JSON value that is no object all give none, and the
  // request then takes the road of a folder without a library.
  if (!read || !*read || !(*read)->is_object()) return std::nullopt;
  // A missing or non-text key gives an empty string, not a failure: a family.json holding any
  // object still counts as a family in the folder.
  const auto text = [&](std::string_view key) {
    auto it = (*read)->find(key);
    return it != (*read)->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return FolderFamily{text("family"), text("genesis")};
}

// The folder check of first start on the blocking pool, then its refusals.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> checked_folder(
    EngineState::FolderCheck check, std::string folder) {
  // Three things can go wrong, and they are told apart below: the blocking run itself, an error
  // the check returns, and a refusal read out of the check's successful answer.
  auto look = [check = std::move(check), folder = std::move(folder)] { return check(folder); };
  auto ran = co_await qor_async::run_blocking(std::move(look));
  if (!ran) co_return std::unexpected(ApiError::internal("the folder check stopped"));
  if (!*ran) co_return std::unexpected(std::move(ran->error()));
  if (auto refused = qor_api::fields::refuse_folder(**ran))
    co_return std::unexpected(std::move(*refused));
  co_return std::move(**ran);
}

// The link a phone scans: the listener's announced addresses, or the
// test's link from its sockets.
std::optional<std::string> link_of(const EngineState& state,
                                   const qor_net::recover::RecoveryListener& listener,
                                   const FamilyId& family, const qor_record::ids::DeviceId& me) {
  // When the seam is set, its result is the whole link and the announced addresses are not used.
  if (const auto& seam = state.seams().restore_link) return seam(listener.bound_addrs());
  qor_crypto::qr::ReconnectLink link;
  link.family = family;
  link.device = qor_crypto::ids::PublicKey::from_device_id(me);
  for (const auto& a : listener.announce_addrs()) {
    qor_crypto::qr::SocketAddress s;
    s.family = a.is_v4() ? qor_crypto::qr::SocketAddress::Family::v4
                         : qor_crypto::qr::SocketAddress::Family::v6;
    s.ip = a.ip;
    s.port = a.port;
    link.addresses.push_back(s);
  }
  auto text = link.to_link();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A restore that is done or has failed does not count, so a new request may replace it.
bool waits(const std::optional<RestoreLive>& live) {
  return live && (live->state == kWaitingForPhone || live->state == kSettingUp);
}

}  // namespace

// Two roads leave this coroutine. With a family.json in the folder, the caller waits for the whole
// restore and gets its result. Without one, the answer is the live status with the link, given at
// once while the wait runs on by itself. The checks before the fork hold for both.
boost::asio::awaitable<Answer> EngineState::setup_restore(nlohmann::json body, FolderCheck check) {
  // Keeps the engine state alive while the coroutine is suspended; the detached wait gets it too.
  const auto self = shared_from_this();
  const auto clock = config_.clock;

  // 1.
  if (config_.app_data && start_over_pending()) {
    auto settle = settle_start_over();
    if (auto settled = co_await std::move(settle); !settled) {
      co_return std::unexpected(std::move(settled.error()));
    }
  }
  // 2. A family whose node failed still holds its library and record: a
  // restore on top of it would lose them.
  if (running_node().has_value() || library().has_value() || record().has_value()) {
    co_return std::unexpected(
        ApiError::precondition_failed("this computer is already in a family"));
  }
  // 3.
  {
    // Runs before the fields are read, so even a request refused for a bad field has gone through
    // this step.
    auto ending = end_restore_wait();
    if (auto ended = co_await std::move(ending); !ended) {
      co_return std::unexpected(std::move(ended.error()));
    }
  }
  // 4.
  auto fields = read_fields(body);
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  // 5, 6.
  const std::uint64_t tried_at = clock->wall_ms();
  // The same time is handed to restore_not_counted later, to take back this very try. Requests
  // refused earlier, for their fields, cost no try.
  if (auto counted = restore_try(tried_at); !counted) co_return std::unexpected(counted.error());
  auto typed = recovery_secret(body);
  // Must follow recovery_secret, which reads the words from the body, and comes before its result
  // is checked, so that words it refuses are wiped as well.
  wipe_words(body);
  if (!typed) co_return std::unexpected(std::move(typed.error()));
  std::optional<RecoverySecret> secret(std::move(*typed));

  // 7.
  const fs::path folder(fields->folder);
  auto read = [folder] { return folder_family(folder); };
  auto in_folder = co_await qor_async::run_blocking(std::move(read));
  // A blocking run that failed is treated like a folder without a family.json.
  const std::optional<FolderFamily> family_json = in_folder ? std::move(*in_folder) : std::nullopt;

  if (family_json) {
    // 8.
    if (fields->code && fields->code->text() != family_json->family) {
      // The try stays counted on this refusal, as on the two for words that do not fit.
      co_return std::unexpected(
          ApiError::make(403, "words_do_not_match_family",
                         "the family code belongs to another family than the photos in this folder")
              .with_details({{"reason", "family_code_does_not_match_folder"}}));
    }
    // 9.
    std::optional<rk::RootsPeek> peek;
    const auto family = FamilyId::from_str(family_json->family);
    const auto genesis = qor_record::ids::Hash32::from_str(family_json->genesis);
    // The roots can only be looked up when both ids parse. Otherwise peek stays empty and the
    // family id alone decides below.
    if (family && genesis) {
      auto look = [folder, family = *family, genesis = *genesis] {
        return rk::peek_roots(folder, family, genesis);
      };
      auto looked = co_await qor_async::run_blocking(std::move(look));
      if (looked) peek = std::move(*looked);
    }
    if (peek) {
      // Only the public half is needed for the comparison; the secret itself stays whole for the
      // restore further down.
      const rk::RootKey words_root = secret->family_root_key().public_key();
      if (auto fits = rk::check_words_root(*peek, words_root); !fits) {
        co_return std::unexpected(std::move(fits.error()));
      }
    } else if (secret->family_id().text() != family_json->family) {
      // No roots could be read, so the words are measured by the family id they give, which must
      // equal the text in family.json.
      co_return std::unexpected(rk::words_refused(false));
    }
    // 10.
    restore_not_counted(tried_at);
    {
      // Only a refusal matters here; the check's answer itself is dropped.
      auto checking = checked_folder(std::move(check), fields->folder);
      if (auto checked = co_await std::move(checking); !checked) {
        co_return std::unexpected(std::move(checked.error()));
      }
    }
    // 11.
    auto restoring = qor_state::online::restore(self, folder, family_json->family, fields->reason,
                                                std::move(*secret));
    // Awaited to its end, so the request's answer is the outcome of the restore. No RestoreLive is
    // set on this road.
    co_return co_await std::move(restoring);
  }

  // Road B: no family in the folder to check the words against.
  restore_not_counted(tried_at);
  // 12.
  {
    // The coroutine has been suspended since the first call, and another request may have started
    // a wait meanwhile.
    auto ending = end_restore_wait();
    if (auto ended = co_await std::move(ending); !ended) {
      co_return std::unexpected(std::move(ended.error()));
    }
  }
  // 13.
  if (auto live = join_live(); live && live->running()) {
    // Only a running join stands in the way; one that has ended does not.
    co_return std::unexpected(ApiError::conflict("a join is running"));
  }
  // 14.
  {
    auto checking = checked_folder(std::move(check), fields->folder);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // Only an explicit false refuses. A missing key gives null, which is not equal to false, and
    // the folder passes. The is_object test comes first because value() throws on other JSON
    // types.
    if (checked->is_object() && checked->value("writable", nlohmann::json()) == false) {
      co_return std::unexpected(ApiError::bad_field("folder", "not_writable"));
    }
  }
  // 15.
  auto load = qor_state::online::load_device(self);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(qor_state::online::key_error(*this, loaded.error()));
  const auto keys = loaded->device.keys;
  const qor_record::ids::DeviceId me = keys->device_id();

  // 16. The secret goes as soon as the root key is made.
  const FamilyId words_family = secret->family_id();
  // A typed code decides which family is waited for, even against the words. With code A and words
  // giving B, the wait is for A and other_family is true; with no code it is for B and
  // other_family is false.
  const FamilyId waited = fields->code.value_or(words_family);
  qor_crypto::sign::SigningKey root = secret->family_root_key();
  secret.reset();
  // There is no record yet to take an issue time from, so the certificate carries the plain wall
  // clock.
  auto cert = qor_state::online::restored_cert(*keys, root, waited,
                                               qor_record::hlc::Hlc{clock->wall_ms(), 0});
  if (!cert) co_return std::unexpected(std::move(cert.error()));

  // 17.
  qor_net::recover::RecoveryConfig config;
  config.family = waited;
  config.root = root.public_key();
  config.other_family = waited != words_family;
  // Copied, not moved: the same certificate goes to the wait further down.
  config.own_cert = *cert;
  config.keys = keys;
  config.clock = clock;
  config.net = qor_state::online::node_config(*this);
  auto binding = qor_net::recover::RecoveryListener::bind(std::move(config));
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(ApiError::internal(bound.error().message()));
  std::optional<qor_net::recover::RecoveryListener> listener(std::move(*bound));
  // The listener is captured by reference and moved out on the first step, so this can run once,
  // and only while the listener is still held. The two refusals after the bind call it, so that
  // the listener is closed before they answer.
  auto close = [&listener]() -> boost::asio::awaitable<void> {
    auto closing = qor_net::recover::RecoveryListener::close(std::move(*listener));
    listener.reset();
    co_await std::move(closing);
  };

  // 18.
  auto link = link_of(*this, *listener, waited, me);
  if (!link) {
    auto closing = close();
    co_await std::move(closing);
    co_return std::unexpected(ApiError::conflict("this computer has no address a phone could dial")
                                  .with_details({{"reason", "no_address"}}));
  }

  // 19, 20.
  RestoreLive live;
  live.restore_id = restore_id_of(clock->wall_ms());
  live.link = *link;
  live.qr_svg = qor_qrcode::qr_svg(*link);
  live.cancel = qor_async::Notify();
  // Taken before live is moved into the engine state: the wait keeps this handle, while the cancel
  // calls use the one stored with the restore. The answer is made here for the same reason.
  const qor_async::Notify cancel = *live.cancel;
  nlohmann::json answer = live.json();
  bool taken = false;
  {
    std::lock_guard lock(inner_mu_);
    // The test and the store share one lock. Two requests may both get this far, since each was
    // suspended after ending the earlier wait; the second finds the first one's restore, closes
    // its own listener and is refused.
    taken = waits(inner_.restore);
    if (!taken) inner_.restore = std::move(live);
  }
  if (taken) {
    auto closing = close();
    co_await std::move(closing);
    co_return std::unexpected(ApiError::conflict("this computer already waits for a family phone"));
  }

  // 21, 22.
  qor_state::online::RestoreWaitInputs in{
      std::move(*listener), std::move(root), std::move(*cert), keys, folder,
      fields->reason,       cancel};
  // The wait owns the listener from here on; this drops the moved-from shell.
  listener.reset();
  auto ex = co_await boost::asio::this_coro::executor;
  // Detached: nobody awaits its result, and the request answers while the wait goes on.
  qor_async::spawn(ex, qor_state::online::restore_wait(self, std::move(in))).detach();
  co_return answer;
}

}  // namespace qor_state
