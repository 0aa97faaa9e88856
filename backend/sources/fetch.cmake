# Public web pages: address checks and the fetch over the providers' client.
add_library(veltrin_web_fetch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/public_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_fetch.cpp)
target_link_libraries(veltrin_web_fetch
  PUBLIC veltrin_extraction veltrin_backends veltrin_worker_pool veltrin_asio Boost::url
  PRIVATE veltrin_warnings)
