add_library(veltrin_provider_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/assignment_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_attempt.cpp)
target_link_libraries(veltrin_provider_records
  PUBLIC veltrin_common nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)
