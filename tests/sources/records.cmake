veltrin_test(source_store_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/source_store_test.cpp
  LIBS veltrin_source_store veltrin_run_store)
