#pragma once

// A store of its own for tests that write provider profiles and seat
// configurations, and a relay profile as a user would add one.

#include "providers/provider_profile.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

#include <memory>
#include <string>

namespace veltrin::providers::testing {

class ProviderDbTest : public store::testing::TempDirTest {
 protected:
  ProviderDbTest() : store_(store::Store::open(dir() / "veltrin.sqlite3")) {}

  store::Store& db() { return *store_; }

  // A row as another build or a hand edit could have left it.
  void insert_raw(const char* table, const std::string& key, const std::string& payload) {
    const std::string key_column = std::string(table) == "app_settings" ? "key" : "id";
    store_->db()
        .prepare("INSERT OR REPLACE INTO " + std::string(table) + " (" + key_column + ", payload) VALUES (?, ?)")
        .bind_all(key, payload)
        .execute();
  }

 private:
  std::unique_ptr<store::Store> store_;
};

inline ProviderProfile relay(const std::string& id, double timeout = 120) {
  ProviderProfile p;
  p.id = id;
  p.display_name = "中转 " + id;
  p.provider_type = ProviderType::openai_compatible;
  p.protocol_mode = ProtocolMode::responses;
  p.base_url = "https://relay.example/v1";
  p.default_model = "relay-large";
  p.available_models = {"relay-large", "relay-small"};
  p.model_source = ModelSource::provider;
  p.timeout_seconds = timeout;
  p.last_health_check = utc_now();
  return p;
}

}  // namespace veltrin::providers::testing
