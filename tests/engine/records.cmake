veltrin_test(records_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/records_test_round_trip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/records_test_bounds.cpp
    ${CMAKE_CURRENT_LIST_DIR}/records_test_rules.cpp
  LIBS veltrin_records)
