veltrin_test(context_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/token_estimator_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/truncation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context_window_test.cpp
  LIBS veltrin_context ICU::uc)
