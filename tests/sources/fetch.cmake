veltrin_test(web_fetch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_fetch_test.cpp
  LIBS veltrin_web_fetch veltrin_fake_peer veltrin_asio_impl)
