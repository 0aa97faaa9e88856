veltrin_test(run_assignments_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/assignment_resolution_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/provider_startup_test.cpp
  LIBS veltrin_run_assignments nlohmann_json::nlohmann_json)
