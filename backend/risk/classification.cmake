add_library(veltrin_risk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/classifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/required_facts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/risk_domains.cpp
  ${CMAKE_CURRENT_LIST_DIR}/risk_records.cpp)
target_link_libraries(veltrin_risk
  PUBLIC veltrin_common veltrin_unicode
  PRIVATE nlohmann_json::nlohmann_json veltrin_warnings)
