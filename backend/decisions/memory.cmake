# Decision memory: the records, the proposal builder and the rendering (pure),
# and the store of the memory tables.
add_library(veltrin_memory_records STATIC ${CMAKE_CURRENT_LIST_DIR}/memory.cpp)
target_link_libraries(veltrin_memory_records
  PUBLIC veltrin_decision_records veltrin_common veltrin_unicode nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)

add_library(veltrin_memory_store STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_store.cpp)
target_link_libraries(veltrin_memory_store
  PUBLIC veltrin_memory_records veltrin_store
  PRIVATE veltrin_warnings)
