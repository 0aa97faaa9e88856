veltrin_test(workflow_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workflow_test.cpp
  LIBS veltrin_workflow veltrin_service veltrin_asio_impl)
