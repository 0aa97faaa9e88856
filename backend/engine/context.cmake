add_library(veltrin_context STATIC
  ${CMAKE_CURRENT_LIST_DIR}/context_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/truncation.cpp)
target_link_libraries(veltrin_context
  PUBLIC veltrin_records veltrin_common
  PRIVATE ICU::uc veltrin_warnings)
