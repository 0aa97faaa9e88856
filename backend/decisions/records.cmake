# Decision records: the brief and its builder, claims and outcomes, reviews,
# forks and comparison. Pure; they read engine run records, which sit lower.
add_library(veltrin_decision_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/brief_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/brief_comparison.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decision_brief.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decision_claims.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decision_review.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_fork.cpp)
target_link_libraries(veltrin_decision_records
  PUBLIC veltrin_records veltrin_templates veltrin_common veltrin_unicode nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)

# Their tables: append-only rows written in immediate transactions.
add_library(veltrin_decision_store STATIC ${CMAKE_CURRENT_LIST_DIR}/decision_store.cpp)
target_link_libraries(veltrin_decision_store
  PUBLIC veltrin_decision_records veltrin_store
  PRIVATE veltrin_warnings)

# Report export: pure renderers of the records.
add_library(veltrin_reports STATIC ${CMAKE_CURRENT_LIST_DIR}/report_export.cpp)
target_link_libraries(veltrin_reports PUBLIC veltrin_decision_records PRIVATE veltrin_warnings)
