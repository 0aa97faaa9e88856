/*
 * Implements the box as copy on write over a shared pointer. Const reads go straight to the shared
 * value, while the mutable get() first detaches the box from its sharers and then marks it
 * exposed. From then on share_or_copy gives each copy made from it a value of its own. An empty
 * pointer reads as null through null_json().
 */
#include "common/json_value.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace veltrin {

namespace {
const nlohmann::json& null_json() {
  static const nlohmann::json value;
  return value;
}
}  // namespace

JsonValue::JsonValue() noexcept = default;

JsonValue::JsonValue(nlohmann::json value) {
  if (!value.is_null()) value_ = std::make_shared<nlohmann::json>(std::move(value));
}

namespace {
std::shared_ptr<nlohmann::json> share_or_copy(const std::shared_ptr<nlohmann::json>& value, bool exposed) {
  if (!value || !exposed) return value;
  return std::make_shared<nlohmann::json>(*value);
}
}  // namespace

JsonValue::JsonValue(const JsonValue& other) : value_(share_or_copy(other.value_, other.exposed_)) {}

// The flag travels with the pointer, because a reference handed out earlier still reaches the
// moved value. The source is left null and unexposed.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : value_(std::move(other.value_)), exposed_(std::exchange(other.exposed_, false)) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    value_ = share_or_copy(other.value_, other.exposed_);
    // The flag described the value just replaced; no reference to the new one has been handed out.
    exposed_ = false;
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    value_ = std::move(other.value_);
    exposed_ = std::exchange(other.exposed_, false);
  }
  return *this;
}

JsonValue::~JsonValue() = default;

JsonValue JsonValue::object() { return JsonValue(nlohmann::json::object()); }

const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : null_json(); }

nlohmann::json& JsonValue::get() {
  if (!value_) {
    value_ = std::make_shared<nlohmann::json>();
  } else if (value_.use_count() > 1) {
    // Drops only this box's share, so the other holders keep the old value unchanged.
    value_ = std::make_shared<nlohmann::json>(*value_);
  }
  exposed_ = true;
  return *value_;
}

// Null has two forms: no pointer, or a stored null left by the mutable get().
bool JsonValue::is_null() const { return !value_ || value_->is_null(); }

bool JsonValue::is_object() const { return value_ && value_->is_object(); }

bool operator==(const JsonValue& a, const JsonValue& b) {
  // One shared value: only an exposed box writes, and it never shares.
  if (a.value_ == b.value_) return true;
  return a.get() == b.get();
}

}  // namespace veltrin
