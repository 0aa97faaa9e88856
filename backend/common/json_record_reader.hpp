#pragma once

// Extends the record reader of json_reader.hpp with timestamps, free-form
// JSON values and text enumerations, plus the bound checks and writers that
// records share. The readers are found from the JsonReader argument, so the
// order of includes does not matter.

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/utf8.hpp"
#include "common/validation.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin {

// Readers accept the "Z" and every numeric-offset form; writers use format_iso.
inline void read_value(const nlohmann::json& j, Timestamp& out, JsonReader& r, const FieldPath& at) {
  if (!j.is_string()) return r.fail(at, "应为带时区的日期时间字符串", "datetime_type");
  const auto parsed = parse_iso(j.get_ref<const std::string&>());
  if (!parsed) return r.fail(at, "应为带时区的日期时间字符串", "datetime_parsing");
  out = *parsed;
}

inline void read_value(const nlohmann::json& j, JsonValue& out, JsonReader&, const FieldPath&) { out = j; }

template <TextEnum E>
void read_value(const nlohmann::json& j, E& out, JsonReader& r, const FieldPath& at) {
  const std::string allowed = "应为以下取值之一：" + enum_choices<E>();
  if (!j.is_string()) return r.fail(at, allowed, "enum");
  const auto parsed = parse_enum<E>(j.get_ref<const std::string&>());
  if (!parsed) return r.fail(at, allowed, "enum");
  out = *parsed;
}

inline nlohmann::json timestamp_json(Timestamp ts) { return format_iso(ts); }

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

template <TextEnum E>
nlohmann::json enum_json(E value) {
  return std::string(enum_text(value));
}

inline nlohmann::json to_json(const JsonValue& value) { return *value; }

// The kind of JSON value a record's `to_json` gives: nlohmann::json, or
// nlohmann::ordered_json for a record whose JSON form fixes its key order.
template <class T>
using RecordJson = decltype(to_json(std::declval<const T&>()));

// A list of records; each record's `to_json` is found next to it.
template <class T>
RecordJson<T> list_json(const std::vector<T>& items) {
  RecordJson<T> list = RecordJson<T>::array();
  for (const T& item : items) list.push_back(to_json(item));
  return list;
}

template <class T>
RecordJson<T> optional_record_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return to_json(*value);
}

namespace record_rules_detail {
inline std::string number_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}
}  // namespace record_rules_detail

// Bound checks on a field just read. Each reports at the field's path; call
// them only when ObjectFields::required/optional answered true, so a missing
// or mistyped field is reported once and a default is never re-checked.
inline void check_length(ObjectFields& fields, const char* key, std::string_view value, std::size_t min,
                         std::size_t max) {
  const std::size_t length = code_point_count(value);
  if (length < min) {
    fields.fail(key, "长度不能少于 " + std::to_string(min) + " 个字符", "string_too_short");
  } else if (length > max) {
    fields.fail(key, "长度不能超过 " + std::to_string(max) + " 个字符", "string_too_long");
  }
}

inline void check_max_length(ObjectFields& fields, const char* key, std::string_view value,
                             std::size_t max) {
  check_length(fields, key, value, 0, max);
}

template <class N>
void check_range(ObjectFields& fields, const char* key, N value, N min, N max) {
  using record_rules_detail::number_text;
  if (value < min) {
    fields.fail(key, "不能小于 " + number_text(static_cast<double>(min)), "greater_than_equal");
  } else if (value > max) {
    fields.fail(key, "不能大于 " + number_text(static_cast<double>(max)), "less_than_equal");
  }
}

template <class N>
void check_at_least(ObjectFields& fields, const char* key, N value, N min) {
  if (value < min) {
    fields.fail(key, "不能小于 " + record_rules_detail::number_text(static_cast<double>(min)),
                "greater_than_equal");
  }
}

inline void check_max_items(ObjectFields& fields, const char* key, std::size_t count, std::size_t max) {
  if (count > max) fields.fail(key, "最多允许 " + std::to_string(max) + " 项", "too_long");
}

// A list whose items must differ from each other; quadratic, so for short
// lists only.
inline void check_unique_items(ObjectFields& fields, const char* key, const std::vector<std::string>& items,
                               std::string message) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (items[k] == items[i]) return fields.fail(key, std::move(message));
    }
  }
}

// A map field must hold a JSON object; a nullable record field null or one.
inline void check_object(ObjectFields& fields, const char* key, const JsonValue& value) {
  if (!value.is_object()) fields.fail(key, "应为对象", "dict_type");
}

inline void check_object_or_null(ObjectFields& fields, const char* key, const JsonValue& value) {
  if (!value.is_null() && !value.is_object()) fields.fail(key, "应为对象或 null", "dict_type");
}

inline void check_objects(ObjectFields& fields, const char* key, const std::vector<JsonValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is_object()) {
      fields.reader().fail(child_path(child_path(fields.path(), std::string(key)), i), "应为对象",
                           "dict_type");
    }
  }
}

// A patch field that may be omitted but, when present, must hold a value;
// null is refused at the field with `null_message`.
template <class T>
bool read_present(ObjectFields& f, std::string_view null_message, const char* key, std::optional<T>& out) {
  nlohmann::json raw;
  if (!f.optional(key, raw)) return false;
  if (raw.is_null()) {
    f.fail(key, std::string(null_message));
    return false;
  }
  T value{};
  const std::size_t errors = f.reader().error_count();
  read_value(raw, value, f.reader(), child_path(f.path(), std::string(key)));
  if (f.reader().error_count() != errors) return false;
  out = std::move(value);
  return true;
}

// Checks a record built in code by the rules applied when it is read back:
// serialise, read, and throw the ValidationError of every broken rule.
// `to_json(const T&)` is found next to the record.
template <JsonRecord T>
void validate_by_reading(const T& value) {
  JsonReader reader;
  (void)T::from_json(to_json(value), reader, FieldPath{});
  reader.throw_if_failed();
}

}  // namespace veltrin
