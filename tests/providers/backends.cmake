veltrin_test(backend_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mock_provider_test.cpp
  LIBS veltrin_backends veltrin_asio_impl)
