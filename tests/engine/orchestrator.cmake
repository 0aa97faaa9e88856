veltrin_test(orchestrator_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/orchestrator_test.cpp ${CMAKE_CURRENT_LIST_DIR}/turn_text_test.cpp
  LIBS veltrin_orchestrator veltrin_provider_profiles veltrin_asio_impl veltrin_high_risk)
veltrin_test(run_control_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_control_test.cpp
  LIBS veltrin_orchestrator veltrin_provider_profiles veltrin_asio_impl)
