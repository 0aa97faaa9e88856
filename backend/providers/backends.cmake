# Model backends: the offline mock and the OpenAI-compatible client with its
# HTTP stack. Beast is compiled in http_client.cpp alone.
add_library(veltrin_backends STATIC
  ${CMAKE_CURRENT_LIST_DIR}/backend_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mock_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openai_compatible_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upstream_stream.cpp)
target_link_libraries(veltrin_backends
  PUBLIC veltrin_provider_profiles veltrin_provider_records veltrin_store veltrin_worker_pool veltrin_asio veltrin_asio_impl
         Boost::url nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
  PRIVATE veltrin_warnings)
