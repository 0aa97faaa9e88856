# The user's preferences for model calls: live seat output and model prices.
add_library(veltrin_preferences STATIC ${CMAKE_CURRENT_LIST_DIR}/preferences.cpp)
target_link_libraries(veltrin_preferences
  PUBLIC veltrin_common veltrin_store nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)
