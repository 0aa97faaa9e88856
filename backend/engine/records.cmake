add_library(veltrin_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/candidate_answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discussion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/final_decision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/question_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/review_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_create.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_source_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usage.cpp)
target_link_libraries(veltrin_records
  PUBLIC veltrin_common veltrin_provider_records nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)
