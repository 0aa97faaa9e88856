veltrin_test(backend_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mock_provider_test.cpp
  LIBS veltrin_backends veltrin_asio_impl)

veltrin_test(openai_client_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/openai_client_test.cpp
  LIBS veltrin_backends veltrin_fake_peer veltrin_asio_impl)

veltrin_test(endpoint_validation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_validation_test.cpp
  LIBS veltrin_backends veltrin_process_client veltrin_asio_impl SQLite::SQLite3)

veltrin_test(upstream_stream_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upstream_stream_test.cpp
  LIBS veltrin_backends veltrin_asio_impl)
