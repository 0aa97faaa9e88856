veltrin_test(readiness_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/readiness_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readiness_records_test.cpp
  LIBS veltrin_readiness)
