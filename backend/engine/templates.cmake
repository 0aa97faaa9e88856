add_library(veltrin_templates STATIC
  ${CMAKE_CURRENT_LIST_DIR}/deliberation_template.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_contract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_rules.cpp)
target_link_libraries(veltrin_templates
  PUBLIC veltrin_records veltrin_common nlohmann_json::nlohmann_json
  PRIVATE veltrin_warnings)
