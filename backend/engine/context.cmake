# The rank files of the BPE encodings come from the tiktoken package that the
# developer set-up installs under build/npm; VELTRIN_TIKTOKEN_DIR overrides.
add_library(veltrin_context STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bpe_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/truncation.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/bpe_encoding.cpp PROPERTIES COMPILE_DEFINITIONS
  "VELTRIN_DEFAULT_TIKTOKEN_DIR=\"${PROJECT_SOURCE_DIR}/build/npm/node_modules/tiktoken\"")
target_link_libraries(veltrin_context
  PUBLIC veltrin_records veltrin_common
  PRIVATE ICU::uc PkgConfig::PCRE2 nlohmann_json::nlohmann_json veltrin_warnings)
