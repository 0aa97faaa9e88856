#pragma once

// Reading a decision record back from its stored row.

#include "common/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace veltrin::decisions {

// A stored row that no longer reads back as its record is a clear failure
// that names the row (an `Error` built from the message), never a half-read
// record.
template <class Record, class Error>
Record parse_stored_row(std::string_view what, std::string_view id, std::string_view payload) {
  const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) {
    throw Error(std::string(what) + " " + std::string(id) + " 的存储内容不是有效的 JSON");
  }
  try {
    return read_record<Record>(value);
  } catch (const ValidationError& error) {
    throw Error(std::string(what) + " " + std::string(id) + " 的存储内容无法读取：" +
                field_path_text(error.errors().front().location) + " " + error.what());
  }
}

}  // namespace veltrin::decisions
