#include "qor/secret_service/client.hpp"

#include <cstring>
#include <vector>

#include "quiet_service.h"

namespace qor_secret_service {

namespace {

// Owns one GObject reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) noexcept : p_(p) {}
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
};

// The items found for one account, with their references.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
  GHashTable* table = nullptr;
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
};

Failure failure_of(const GError* e) {
  Failure f{Failure::Kind::Other, e ? e->message : "unknown failure"};
  if (e == nullptr) return f;
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    f.kind = Failure::Kind::Locked;
  } else if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED: f.kind = Failure::Kind::Denied; break;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY: f.kind = Failure::Kind::NotAvailable; break;
      default: break;
    }
  } else if (e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR) {
    // Reaching the bus itself failed (no address, no socket, closed).
    f.kind = Failure::Kind::NotAvailable;
  }
  return f;
}

Failure not_available(std::string detail) {
  return {Failure::Kind::NotAvailable, std::move(detail)};
}

// A fresh connection to the service with a session for moving secrets. The
// shared session bus connection would end the whole process when the bus
// goes away; that is switched off first.
std::expected<Ref<SecretService>, Failure> open_service(bool with_session) {
  ErrorHolder err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  if (bus == nullptr)
    return std::unexpected(not_available(err.error ? err.error->message : "no session bus"));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  SecretService* service = secret_service_open_sync(
      qor_quiet_service_get_type(), nullptr,
      with_session ? SECRET_SERVICE_OPEN_SESSION : SECRET_SERVICE_NONE, nullptr, err.out());
  if (service == nullptr) {
    Failure f = failure_of(err.error);
    // Opening fails only for want of a service to talk to.
    if (f.kind == Failure::Kind::Other) f.kind = Failure::Kind::NotAvailable;
    return std::unexpected(std::move(f));
  }
  return Ref<SecretService>(service);
}

// Our schema: items carry "account" (and libsecret's own "xdg:schema").
struct Schema {
  std::string name;
  SecretSchema schema{};
  explicit Schema(const std::string& n) : name(n) {
    schema.name = name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
};

std::expected<void, Failure> search(SecretService* service, const Schema& schema,
                                    std::string_view account, ItemList& found) {
  std::string name(account);
  Attributes attrs{secret_attributes_build(&schema.schema, "account", name.c_str(), nullptr)};
  ErrorHolder err;
  found.list = secret_service_search_sync(service, &schema.schema, attrs.table, SECRET_SEARCH_ALL,
                                          nullptr, err.out());
  if (err.error) return std::unexpected(failure_of(err.error));
  return {};
}

SecretItem* first_unlocked(const ItemList& items) {
  for (GList* l = items.list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (!secret_item_get_locked(item)) return item;
  }
  return nullptr;
}

// The default keyring: nothing when the service has none.
std::expected<Ref<SecretCollection>, Failure> default_collection(SecretService* service) {
  ErrorHolder err;
  SecretCollection* c = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out());
  if (err.error) return std::unexpected(failure_of(err.error));
  return Ref<SecretCollection>(c);
}

Failure locked() { return {Failure::Kind::Locked, "the keyring is locked"}; }

}  // namespace

Client::Client(std::string schema) : schema_(std::move(schema)) {}

std::expected<bool, Failure> Client::find(std::string_view account, const Take& take) const {
  auto service = open_service(true);
  if (!service) return std::unexpected(service.error());
  Schema schema(schema_);
  ItemList items;
  if (auto s = search(service->get(), schema, account, items); !s)
    return std::unexpected(s.error());
  SecretItem* item = first_unlocked(items);
  if (item == nullptr) {
    if (items.list != nullptr) return std::unexpected(locked());
    // A locked keyring may hide its items from a search.
    auto collection = default_collection(service->get());
    if (!collection) return std::unexpected(collection.error());
    if (*collection && secret_collection_get_locked(collection->get()))
      return std::unexpected(locked());
    return false;
  }
  ErrorHolder err;
  if (!secret_item_load_secret_sync(item, nullptr, err.out()))
    return std::unexpected(failure_of(err.error));
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr)
    return std::unexpected(Failure{Failure::Kind::Other, "the item gave no secret"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::vector<std::uint8_t> copy(reinterpret_cast<const std::uint8_t*>(bytes),
                                 reinterpret_cast<const std::uint8_t*>(bytes) + length);
  take(copy);
  explicit_bzero(copy.data(), copy.size());
  secret_value_unref(value);
  return true;
}

std::expected<void, Failure> Client::write(std::string_view account, std::string_view label,
                                           std::span<const std::uint8_t> secret) const {
  auto service = open_service(true);
  if (!service) return std::unexpected(service.error());
  Schema schema(schema_);
  ItemList items;
  if (auto s = search(service->get(), schema, account, items); !s)
    return std::unexpected(s.error());
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream");
  ErrorHolder err;
  bool ok = false;
  if (SecretItem* item = first_unlocked(items)) {
    ok = secret_item_set_secret_sync(item, value, nullptr, err.out());
  } else if (items.list != nullptr) {
    secret_value_unref(value);
    return std::unexpected(locked());
  } else {
    auto collection = default_collection(service->get());
    if (!collection || !*collection || secret_collection_get_locked(collection->get())) {
      secret_value_unref(value);
      if (!collection) return std::unexpected(collection.error());
      if (!*collection)
        return std::unexpected(not_available("the Secret Service has no default keyring"));
      return std::unexpected(locked());
    }
    std::string name(account);
    std::string shown(label);
    Attributes attrs{secret_attributes_build(&schema.schema, "account", name.c_str(), nullptr)};
    SecretItem* made =
        secret_item_create_sync(collection->get(), &schema.schema, attrs.table, shown.c_str(),
                                value, SECRET_ITEM_CREATE_NONE, nullptr, err.out());
    ok = made != nullptr;
    if (made) g_object_unref(made);
  }
  secret_value_unref(value);
  if (!ok) return std::unexpected(failure_of(err.error));
  return {};
}

std::expected<void, Failure> Client::remove(std::string_view account) const {
  auto service = open_service(false);
  if (!service) return std::unexpected(service.error());
  Schema schema(schema_);
  ItemList items;
  if (auto s = search(service->get(), schema, account, items); !s)
    return std::unexpected(s.error());
  for (GList* l = items.list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) return std::unexpected(locked());
    ErrorHolder err;
    if (!secret_item_delete_sync(item, nullptr, err.out()))
      return std::unexpected(failure_of(err.error));
  }
  return {};
}

State Client::state() const {
  auto service = open_service(false);
  if (!service) return State::NotAvailable;
  auto collection = default_collection(service->get());
  if (!collection || !*collection) return State::NotAvailable;
  return secret_collection_get_locked(collection->get()) ? State::Locked : State::Unlocked;
}

bool answers_on_session_bus() { return open_service(true).has_value(); }

}  // namespace qor_secret_service
