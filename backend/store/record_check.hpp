#pragma once

// The check every save makes: a record is written only in a form that reads
// back as a record. Included by the store's .cpp files only.

#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "store/run_store.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace veltrin::store {

inline UnsavableRecordError unsavable(std::string_view what, std::string_view id, const ValidationError& error) {
  return UnsavableRecordError(std::string(what) + " " + std::string(id) + " 不符合记录约束，未保存：" +
                              field_path_text(error.errors().front().location) + " " +
                              error.errors().front().message);
}

// The stored form of a record, refused when it would not read back: a row
// that cannot be read stops every listing and recovery that meets it.
template <class Record>
std::string checked_payload(std::string_view what, std::string_view id, const Record& record) {
  nlohmann::json document = to_json(record);
  try {
    (void)read_record<Record>(document);
  } catch (const ValidationError& error) {
    throw unsavable(what, id, error);
  }
  return compact_json(document);
}

}  // namespace veltrin::store
