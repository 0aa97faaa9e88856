#pragma once

// Reading JSON into plain records with field-path error reporting. Records
// include this in their .cpp files only; headers use <nlohmann/json_fwd.hpp>.

#include "common/validation.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace veltrin {

// Collects every problem found while reading one value, so a client hears of
// all of them in one answer.
class JsonReader {
 public:
  // A body can hold a fault in every one of its keys; the answer names the
  // first ones, and past this many a fault is only counted.
  static constexpr std::size_t MAX_KEPT_ERRORS = 100;

  void fail(FieldPath at, std::string message, std::string type = "value_error") {
    ++count_;
    if (errors_.size() < MAX_KEPT_ERRORS) {
      errors_.push_back(FieldError{std::move(at), std::move(message), std::move(type)});
    }
  }
  bool failed() const { return count_ > 0; }
  // Every fault reported, kept or not: readers compare counts to tell
  // whether a value read cleanly.
  std::size_t error_count() const { return count_; }
  void throw_if_failed() {
    if (failed()) throw ValidationError(std::move(errors_));
  }

 private:
  std::vector<FieldError> errors_;
  std::size_t count_ = 0;
};

inline FieldPath child_path(const FieldPath& at, PathSegment segment) {
  FieldPath path = at;
  path.push_back(std::move(segment));
  return path;
}

template <class T>
concept JsonRecord = requires(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  { T::from_json(j, r, at) } -> std::same_as<T>;
};

inline void read_value(const nlohmann::json& j, std::string& out, JsonReader& r, const FieldPath& at) {
  if (!j.is_string()) return r.fail(at, "应为字符串", "string_type");
  out = j.get<std::string>();
}

inline void read_value(const nlohmann::json& j, bool& out, JsonReader& r, const FieldPath& at) {
  if (!j.is_boolean()) return r.fail(at, "应为布尔值", "bool_type");
  out = j.get<bool>();
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void read_value(const nlohmann::json& j, T& out, JsonReader& r, const FieldPath& at) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return r.fail(at, "数值超出范围", "int_range");
      }
      out = static_cast<T>(v);
      return;
    }
    const auto v = j.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return r.fail(at, "数值超出范围", "int_range");
    }
    out = static_cast<T>(v);
    return;
  }
  if (j.is_number_float()) {
    const double v = j.get<double>();
    if (!std::isfinite(v) || std::floor(v) != v) return r.fail(at, "应为整数", "int_from_float");
    // The type's maximum is one below a power of two, which a double may not
    // hold: converted, it rounds up to that power, and a value equal to it
    // would not fit. The bounds are therefore the powers of two themselves,
    // exact as doubles, the upper one excluded.
    const double above_max = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double min = std::is_signed_v<T> ? -above_max : 0.0;
    if (v < min || v >= above_max) return r.fail(at, "数值超出范围", "int_range");
    out = static_cast<T>(v);
    return;
  }
  r.fail(at, "应为整数", "int_type");
}

inline void read_value(const nlohmann::json& j, double& out, JsonReader& r, const FieldPath& at) {
  if (!j.is_number()) return r.fail(at, "应为数字", "float_type");
  out = j.get<double>();
}

inline void read_value(const nlohmann::json& j, nlohmann::json& out, JsonReader&, const FieldPath&) {
  out = j;
}

template <JsonRecord T>
void read_value(const nlohmann::json& j, T& out, JsonReader& r, const FieldPath& at) {
  const std::size_t before = r.error_count();
  T value = T::from_json(j, r, at);
  if (r.error_count() == before) out = std::move(value);
}

template <class T>
void read_value(const nlohmann::json& j, std::optional<T>& out, JsonReader& r, const FieldPath& at) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T value{};
  const std::size_t before = r.error_count();
  read_value(j, value, r, at);
  if (r.error_count() == before) out = std::move(value);
}

template <class T>
void read_value(const nlohmann::json& j, std::vector<T>& out, JsonReader& r, const FieldPath& at) {
  if (!j.is_array()) return r.fail(at, "应为列表", "list_type");
  std::vector<T> values;
  values.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    T value{};
    read_value(j[i], value, r, child_path(at, i));
    values.push_back(std::move(value));
  }
  out = std::move(values);
}

template <class T>
void read_value(const nlohmann::json& j, std::map<std::string, T>& out, JsonReader& r,
                const FieldPath& at) {
  if (!j.is_object()) return r.fail(at, "应为对象", "dict_type");
  std::map<std::string, T> values;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T value{};
    read_value(it.value(), value, r, child_path(at, it.key()));
    values.emplace(it.key(), std::move(value));
  }
  out = std::move(values);
}

// A field of these types reads without a fault in nearly every record, and
// only a fault needs the field's path: `read_plain` reads such a value when
// it is well formed, exactly as read_value would, and otherwise leaves `out`
// untouched and answers false so that read_value runs and reports the fault.
namespace plain_detail {

template <class T>
struct Plain : std::bool_constant<std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                  std::is_same_v<T, double> || std::is_integral_v<T>> {};
template <class T>
struct Plain<std::optional<T>> : Plain<T> {};
template <class T>
struct Plain<std::vector<T>> : std::bool_constant<Plain<T>::value && !std::is_same_v<T, bool>> {};

}  // namespace plain_detail

template <class T>
concept PlainValue = plain_detail::Plain<T>::value;

inline bool read_plain(const nlohmann::json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get_ref<const std::string&>();
  return true;
}

inline bool read_plain(const nlohmann::json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

inline bool read_plain(const nlohmann::json& j, double& out) {
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool read_plain(const nlohmann::json& j, T& out) {
  if (!j.is_number_integer() || j.is_number_unsigned()) return false;
  const auto v = j.get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

template <class T>
bool read_plain(const nlohmann::json& j, std::vector<T>& out);

template <class T>
bool read_plain(const nlohmann::json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_plain(j, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_plain(const nlohmann::json& j, std::vector<T>& out) {
  if (!j.is_array()) return false;
  std::vector<T> values(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    if (!read_plain(j[i], values[i])) return false;
  }
  out = std::move(values);
  return true;
}

// Reads the fields of one JSON object. A field asked for with `required` must
// be present; with `optional` a missing field keeps the record's default.
// `reject_unknown` makes the record strict.
class ObjectFields {
 public:
  ObjectFields(const nlohmann::json& value, JsonReader& reader, FieldPath at)
      : value_(value), reader_(reader), at_(std::move(at)) {
    if (!value_.is_object()) reader_.fail(at_, "应为对象", "model_type");
  }

  bool is_object() const { return value_.is_object(); }
  const FieldPath& path() const { return at_; }
  JsonReader& reader() { return reader_; }

  bool has(const char* key) const { return value_.is_object() && value_.contains(key); }

  // `key` must outlive the reader: a string literal.
  template <class T>
  bool required(const char* key, T& out) {
    if (!is_object()) return false;
    note_known(key);
    const auto it = value_.find(key);
    if (it == value_.end()) {
      reader_.fail(child_path(at_, std::string(key)), "缺少必填字段", "missing");
      return false;
    }
    return read_into(*it, key, out);
  }

  template <class T>
  bool optional(const char* key, T& out) {
    if (!is_object()) return false;
    note_known(key);
    const auto it = value_.find(key);
    if (it == value_.end()) return false;
    return read_into(*it, key, out);
  }

  // Records the failure of a value rule at one field.
  void fail(const char* key, std::string message, std::string type = "value_error") {
    reader_.fail(child_path(at_, std::string(key)), std::move(message), std::move(type));
  }

  void reject_unknown() {
    if (!is_object()) return;
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      bool known = false;
      for (std::size_t i = 0; i < known_count_ && !known; ++i) known = it.key() == known_[i];
      for (std::size_t i = 0; i < more_known_.size() && !known; ++i) known = it.key() == more_known_[i];
      if (!known) reader_.fail(child_path(at_, it.key()), "不允许的字段", "extra_forbidden");
    }
  }

 private:
  template <class T>
  bool read_into(const nlohmann::json& j, const char* key, T& out) {
    if constexpr (PlainValue<T>) {
      if (read_plain(j, out)) return true;
    }
    const std::size_t before = reader_.error_count();
    read_value(j, out, reader_, child_path(at_, std::string(key)));
    return reader_.error_count() == before;
  }

  void note_known(const char* key) {
    if (known_count_ < known_.size()) {
      known_[known_count_++] = key;
    } else {
      more_known_.push_back(key);
    }
  }

  const nlohmann::json& value_;
  JsonReader& reader_;
  FieldPath at_;
  // The names asked for, for reject_unknown: string literals, which outlive
  // the reader; a record's fields fit in place, without an allocation each.
  std::array<const char*, 64> known_{};
  std::size_t known_count_ = 0;
  std::vector<const char*> more_known_;
};

// Reads a whole record, throwing one ValidationError with every problem found.
template <JsonRecord T>
T read_record(const nlohmann::json& j, const FieldPath& at = {}) {
  JsonReader reader;
  T value = T::from_json(j, reader, at);
  reader.throw_if_failed();
  return value;
}

}  // namespace veltrin
