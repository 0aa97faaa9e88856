add_library(veltrin_workflow STATIC ${CMAKE_CURRENT_LIST_DIR}/workflow_runner.cpp)
target_link_libraries(veltrin_workflow
  PUBLIC veltrin_store veltrin_asio nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)
