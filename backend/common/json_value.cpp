#include "common/json_value.hpp"

#include <nlohmann/json.hpp>

namespace veltrin {

namespace {
const nlohmann::json& null_json() {
  static const nlohmann::json value;
  return value;
}
}  // namespace

JsonValue::JsonValue() noexcept = default;

JsonValue::JsonValue(nlohmann::json value) {
  if (!value.is_null()) value_ = std::make_unique<nlohmann::json>(std::move(value));
}

JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}

JsonValue::JsonValue(JsonValue&& other) noexcept = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;

JsonValue::~JsonValue() = default;

JsonValue JsonValue::object() { return JsonValue(nlohmann::json::object()); }

const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : null_json(); }

nlohmann::json& JsonValue::get() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}

bool JsonValue::is_null() const { return !value_ || value_->is_null(); }

bool JsonValue::is_object() const { return value_ && value_->is_object(); }

bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

}  // namespace veltrin
