add_library(veltrin_readiness STATIC
  ${CMAKE_CURRENT_LIST_DIR}/readiness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readiness_records.cpp)
target_link_libraries(veltrin_readiness
  PUBLIC veltrin_common veltrin_risk veltrin_unicode nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)
