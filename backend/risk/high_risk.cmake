add_library(veltrin_high_risk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/case_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/high_risk_approvals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/high_risk_cases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/high_risk_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/high_risk_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/high_risk_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reviewer_table.cpp)
target_link_libraries(veltrin_high_risk
  PUBLIC veltrin_risk veltrin_store veltrin_common veltrin_unicode
  PRIVATE nlohmann_json::nlohmann_json veltrin_warnings)
