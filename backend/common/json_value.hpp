#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace veltrin {

// A free-form JSON value held by a record (event payloads, summaries, records
// of other modules carried as they are). Headers see only the forward
// declaration of nlohmann::json, so records keep such values behind this
// copyable box; a default box holds null.
//
// Copies share the value until one of them is written: records are copied
// and compared far more often than these values change, and a copy that
// shares compares equal without a walk. A box that has handed out a
// mutable reference no longer shares (the reference may still write), so
// copies made from it are copies of their own.
class JsonValue {
 public:
  JsonValue() noexcept;
  JsonValue(nlohmann::json value);  // NOLINT(google-explicit-constructor): a JSON value is a JsonValue
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // A fresh empty object, the default of every map field.
  static JsonValue object();

  const nlohmann::json& get() const;
  nlohmann::json& get();
  const nlohmann::json& operator*() const { return get(); }
  nlohmann::json& operator*() { return get(); }
  const nlohmann::json* operator->() const { return &get(); }
  nlohmann::json* operator->() { return &get(); }

  bool is_null() const;
  bool is_object() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::shared_ptr<nlohmann::json> value_;  // empty means null, so moves never allocate
  bool exposed_ = false;                   // a mutable reference was handed out
};

}  // namespace veltrin
