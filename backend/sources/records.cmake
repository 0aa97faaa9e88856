# Projects and their sources: the records and their tables.
add_library(veltrin_source_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/project_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source_store.cpp)
target_link_libraries(veltrin_source_store
  PUBLIC veltrin_records veltrin_store veltrin_common nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)
