add_library(veltrin_analysis STATIC
  ${CMAKE_CURRENT_LIST_DIR}/key_reasons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/question_analyzer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sentence_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workflow_tier.cpp)
target_link_libraries(veltrin_analysis
  PUBLIC veltrin_records veltrin_risk veltrin_unicode
  PRIVATE veltrin_warnings)
