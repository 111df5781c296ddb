#include <libsecret/secret.h>

#include <vector>

#include "bus_mode.hpp"
#include "qor/secret_service/client.hpp"

namespace ss = qor_secret_service;

namespace {

std::vector<std::uint8_t> found_bytes(const ss::Client& c, std::string_view account,
                                      bool* found = nullptr) {
  std::vector<std::uint8_t> out;
  auto r =
      c.find(account, [&](std::span<const std::uint8_t> b) { out.assign(b.begin(), b.end()); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
  if (found) *found = r && *r;
  return out;
}

TEST(SecretServiceClient, WritesFindsReplacesAndRemovesItems) {
  REQUIRE_BUS("keyring");
  EXPECT_TRUE(ss::answers_on_session_bus());
  ss::Client client("org.quorrel.test.client");
  EXPECT_EQ(client.state(), ss::State::Unlocked);
  bool found = true;
  found_bytes(client, "a", &found);
  EXPECT_FALSE(found);

  const std::vector<std::uint8_t> first = {0, 1, 2, 0, 255};
  ASSERT_TRUE(client.write("a", "test item", first).has_value());
  EXPECT_EQ(found_bytes(client, "a", &found), first);
  EXPECT_TRUE(found);
  found_bytes(client, "b", &found);
  EXPECT_FALSE(found);
  // Another schema does not see the item.
  ss::Client other("org.quorrel.test.other");
  other.find("a", [](auto) {}).value() ? ADD_FAILURE() : void();

  const std::vector<std::uint8_t> second = {9, 9};
  ASSERT_TRUE(client.write("a", "test item", second).has_value());
  EXPECT_EQ(found_bytes(client, "a"), second);
  ASSERT_TRUE(client.remove("a").has_value());
  found_bytes(client, "a", &found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(client.remove("a").has_value());
}

// Locks the default keyring the way a desktop does when the screen locks.
void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(SecretServiceClient, ALockedKeyringAnswersLockedWithoutAPrompt) {
  REQUIRE_BUS("keyring");
  ss::Client client("org.quorrel.test.locked");
  ASSERT_TRUE(client.write("kept", "test item", std::vector<std::uint8_t>{1}).has_value());
  lock_default_keyring();
  EXPECT_EQ(client.state(), ss::State::Locked);
  for (std::string_view account : {"kept", "never-written"}) {
    auto found = client.find(account, [](auto) {});
    ASSERT_FALSE(found.has_value()) << account;
    EXPECT_EQ(found.error().kind, ss::Failure::Kind::Locked);
  }
  auto written = client.write("new", "test item", std::vector<std::uint8_t>{2});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ss::Failure::Kind::Locked);
  auto removed = client.remove("kept");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, ss::Failure::Kind::Locked);
}

TEST(SecretServiceClient, WithoutAServiceNothingAnswers) {
  REQUIRE_BUS("none");
  EXPECT_FALSE(ss::answers_on_session_bus());
  ss::Client client("org.quorrel.test.none");
  EXPECT_EQ(client.state(), ss::State::NotAvailable);
  auto found = client.find("a", [](auto) {});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, ss::Failure::Kind::NotAvailable) << found.error().detail;
  auto written = client.write("a", "x", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ss::Failure::Kind::NotAvailable);
}

}  // namespace
