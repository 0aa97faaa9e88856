veltrin_test(memory_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
  LIBS veltrin_memory_store veltrin_run_store veltrin_asio_impl SQLite::SQLite3)
