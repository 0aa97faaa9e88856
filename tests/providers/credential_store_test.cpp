/*
 * Checks how provider API keys are looked up, saved, deleted and applied to a profile. Each test
 * drives a CredentialStore over an in-memory backend whose failures can be switched on, and reads
 * the environment from a map instead of the process. Results are then verified from both sides: by
 * what the store returns or throws, and by what the backend holds or how often it was called.
 */
#include "providers/credential_store.hpp"

#include "providers/memory_secret_backend.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace veltrin::providers {
namespace {

// Tests put keys straight into the backend under this name and expect the store to find them, so
// it must equal the service name the store itself uses.
const std::string SERVICE = "Veltrin Lab Provider Credentials";
const std::string READ_FAILED = "无法读取系统凭据库，请检查 Keychain 或系统密钥服务。";
const std::string EMPTY_KEY = "API Key 不能为空。";
const std::string WRITE_FAILED = "无法写入系统凭据库，请检查 Keychain 或系统密钥服务。";
const std::string DELETE_FAILED = "无法从系统凭据库删除 API Key。";

using Env = std::map<std::string, std::string>;

// A credential store over a memory backend the test keeps a hand on.
struct Fixture {
  explicit Fixture(Env env = {}) {
    auto owned = std::make_unique<MemorySecretBackend>();
    // The raw pointer has to be taken before the move, which leaves owned empty. It stays usable
    // as long as the store lives.
    backend = owned.get();
    store = std::make_unique<CredentialStore>(std::move(owned), [env](const std::string& name) {
      const auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
  }

  MemorySecretBackend* backend;
  std::unique_ptr<CredentialStore> store;
};

ProviderProfile profile(std::optional<std::string> reference, bool credential_saved) {
  ProviderProfile p;
  p.id = "relay";
  p.display_name = "中转";
  p.requires_api_key = true;
  p.api_key_reference = std::move(reference);
  p.credential_saved = credential_saved;
  return p;
}

// When nothing is thrown the placeholder text fails the caller's comparison. Exceptions of other
// types pass through and fail the test by themselves.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CredentialStoreError& e) {
    return e.what();
  }
  return "<no CredentialStoreError>";
}

// Wraps a message so that the variant in the table below can tell an expected error from an
// expected key.
struct Error {
  std::string message;
};

TEST(CredentialStore, LooksKeysUpInTheEnvironmentFirstThenInTheStore) {
  struct Case {
    const char* name;
    std::optional<std::string> reference;
    Env env;
    bool credential_saved;
    std::optional<std::string> stored;
    bool store_fails;
    std::variant<std::string, Error> expected;
    bool store_consulted;
  };
  // The order is variable, saved flag, backend. A variable that is blank after trimming counts as
  // unset. Without the saved flag the result is empty although the backend may hold "sk-stored",
  // and a failing backend goes unnoticed because it is not asked. The internal token shows that a
  // set variable can still be passed over: the key then comes from the backend.
  const Case cases[] = {
      {"variable set wins over a stored key", "RELAY_KEY", {{"RELAY_KEY", "  sk-env  "}}, true, "sk-stored",
       false, "sk-env", false},
      {"variable set needs no store even when it fails", "RELAY_KEY", {{"RELAY_KEY", "sk-env"}}, true, {}, true,
       "sk-env", false},
      {"variable of spaces falls through to the store", "RELAY_KEY", {{"RELAY_KEY", "   "}}, true, "sk-stored",
       false, "sk-stored", true},
      {"variable unset falls through to the store", "RELAY_KEY", {}, true, "sk-stored", false, "sk-stored", true},
      {"no reference reads the store", std::nullopt, {}, true, "sk-stored", false, "sk-stored", true},
      {"not saved: empty without reading the store", "RELAY_KEY", {}, false, "sk-stored", false, "", false},
      {"not saved and store failing: empty", std::nullopt, {}, false, {}, true, "", false},
      {"saved but entry missing: empty", "RELAY_KEY", {{"RELAY_KEY", ""}}, true, {}, false, "", true},
      {"store failing", "RELAY_KEY", {{"RELAY_KEY", " "}}, true, "sk-stored", true, Error{READ_FAILED}, true},
      {"a service secret is never read as a key", "VELTRIN_INTERNAL_API_TOKEN",
       {{"VELTRIN_INTERNAL_API_TOKEN", "internal-token"}}, true, "sk-stored", false, "sk-stored", true},
      {"the catalog's own key variables are read", "VELTRIN_OPENAI_API_KEY",
       {{"VELTRIN_OPENAI_API_KEY", "sk-openai"}}, true, "sk-stored", false, "sk-openai", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.env);
    if (c.stored) f.backend->set(SERVICE, "relay", *c.stored);
    f.backend->fail_get = c.store_fails;
    // Taken after the key is put in place, so that only calls made by the lookups below can change
    // the count.
    const int calls_before = f.backend->calls();
    const ProviderProfile p = profile(c.reference, c.credential_saved);

    if (const auto* expected = std::get_if<std::string>(&c.expected)) {
      EXPECT_EQ(f.store->get_provider_secret(p), *expected);
      EXPECT_EQ(f.store->has_credential(p), !expected->empty());
      EXPECT_EQ(credential_lookup(*f.store)(p), !expected->empty());
    } else {
      EXPECT_EQ(message_of([&] { f.store->get_provider_secret(p); }), std::get<Error>(c.expected).message);
      // A store that cannot be read means no key for run start.
      EXPECT_FALSE(f.store->has_credential(p));
      EXPECT_FALSE(credential_lookup(*f.store)(p));
    }
    // Compares whether the backend was used, not how often, since a case performs several lookups.
    EXPECT_EQ(f.backend->calls() != calls_before, c.store_consulted);
  }
}

TEST(CredentialStore, SavesTheTrimmedKeyUnderTheProfileId) {
  Fixture f;
  f.store->save_provider_secret("relay", "  sk-first \n");
  EXPECT_EQ(f.backend->get(SERVICE, "relay"), "sk-first");
  f.store->save_provider_secret("relay", "sk-second");
  EXPECT_EQ(f.backend->get(SERVICE, "relay"), "sk-second");
  EXPECT_EQ(f.backend->size(), 1u);
}

TEST(CredentialStore, RefusesBlankKeysAndReportsWriteFailures) {
  struct Case {
    const char* name;
    std::string key;
    bool store_fails;
    std::string message;
  };
  // The blank check comes before any writing: with a failing store, a blank key still reports the
  // empty key and not the write failure.
  const Case cases[] = {
      {"empty key", "", false, EMPTY_KEY},
      {"white space only", " \t\n ", false, EMPTY_KEY},
      {"blank key with a failing store", "  ", true, EMPTY_KEY},
      {"store failing", "sk-valid-key", true, WRITE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.backend->fail_set = c.store_fails;
    EXPECT_EQ(message_of([&] { f.store->save_provider_secret("relay", c.key); }), c.message);
    EXPECT_EQ(f.backend->size(), 0u);
  }
}

TEST(CredentialStore, DeletingSucceedsWhetherOrNotAKeyIsStored) {
  Fixture f;
  f.backend->set(SERVICE, "relay", "sk-stored");
  f.backend->set(SERVICE, "other", "sk-other");
  f.store->delete_provider_secret("relay");
  EXPECT_EQ(f.backend->get(SERVICE, "relay"), std::nullopt);
  EXPECT_EQ(f.backend->get(SERVICE, "other"), "sk-other");
  EXPECT_NO_THROW(f.store->delete_provider_secret("relay"));
  EXPECT_NO_THROW(f.store->delete_provider_secret("never-saved"));
}

TEST(CredentialStore, ReportsAStoreThatRefusesToDelete) {
  Fixture f;
  f.backend->set(SERVICE, "relay", "sk-stored");
  f.backend->fail_remove = true;
  EXPECT_EQ(message_of([&] { f.store->delete_provider_secret("relay"); }), DELETE_FAILED);
  f.backend->fail_remove = false;
  // A refused deletion must leave the key where it was.
  EXPECT_EQ(f.backend->get(SERVICE, "relay"), "sk-stored");
}

TEST(CredentialStore, ApplyingAKeyStoresItAndMarksTheProfile) {
  Fixture f;
  ProviderProfile p = profile(std::nullopt, false);
  f.store->apply_api_key(p, SecretString("  sk-from-request  "));
  EXPECT_TRUE(p.credential_saved);
  EXPECT_EQ(f.backend->get(SERVICE, "relay"), "sk-from-request");
  // This works only because applying the key set the saved flag; without it and without a
  // variable, the lookup would return empty text.
  EXPECT_EQ(f.store->get_provider_secret(p), "sk-from-request");
}

TEST(CredentialStore, ApplyingNoKeyChangesNothing) {
  Fixture f;
  ProviderProfile p = profile(std::nullopt, false);
  f.store->apply_api_key(p, std::nullopt);
  EXPECT_FALSE(p.credential_saved);
  // No key in the request means leaving things as they are, not deleting: the backend is not even
  // asked.
  EXPECT_EQ(f.backend->calls(), 0);
}

TEST(CredentialStore, ApplyingAKeyTheStoreRefusesLeavesTheProfileUnmarked) {
  Fixture f;
  f.backend->fail_set = true;
  ProviderProfile p = profile(std::nullopt, false);
  EXPECT_EQ(message_of([&] { f.store->apply_api_key(p, SecretString("sk-from-request")); }), WRITE_FAILED);
  // The flag may be set only after the write has succeeded. Otherwise later lookups would go to
  // the store for a key that was not saved.
  EXPECT_FALSE(p.credential_saved);
}

}  // namespace
}  // namespace veltrin::providers
