add_library(veltrin_backends STATIC
  ${CMAKE_CURRENT_LIST_DIR}/backend_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mock_provider.cpp)
target_link_libraries(veltrin_backends
  PUBLIC veltrin_records veltrin_asio nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)
