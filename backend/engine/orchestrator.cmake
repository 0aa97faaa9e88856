add_library(veltrin_orchestrator STATIC
  ${CMAKE_CURRENT_LIST_DIR}/background_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/finalization.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orchestrator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_admission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_forks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/turn_generation.cpp)
target_link_libraries(veltrin_orchestrator
  PUBLIC veltrin_records veltrin_run_store veltrin_workflow veltrin_run_assignments veltrin_backends veltrin_preferences
         veltrin_analysis veltrin_context veltrin_templates veltrin_readiness veltrin_decision_store veltrin_source_store veltrin_memory_store veltrin_asio
  PRIVATE veltrin_warnings)
