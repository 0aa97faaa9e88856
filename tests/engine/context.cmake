veltrin_test(context_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/token_estimator_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/truncation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context_window_test.cpp
  LIBS veltrin_context ICU::uc)

# Loads the real rank files, so it runs as a program of its own: the context
# tests above check the fallback when they are missing.
veltrin_test(bpe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bpe_test.cpp
  LIBS veltrin_context)
# They are the tiktoken package's, installed where the back end looks by
# default (./veltrin installs them there too), so a plain CMake build tests
# the exact counts as well.
find_program(VELTRIN_NPM npm REQUIRED)
set(VELTRIN_TIKTOKEN_STAMP ${PROJECT_BINARY_DIR}/tiktoken.stamp)
add_custom_command(
  OUTPUT ${VELTRIN_TIKTOKEN_STAMP}
  COMMAND ${CMAKE_COMMAND} -DNPM=${VELTRIN_NPM} -DPREFIX=${PROJECT_SOURCE_DIR}/build/npm -DREQUIRED=ON
          -DSTAMP=${VELTRIN_TIKTOKEN_STAMP} -P ${PROJECT_SOURCE_DIR}/cmake/EnsureTiktoken.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/EnsureTiktoken.cmake
  COMMENT "Checking the tiktoken rank files"
  VERBATIM)
add_custom_target(veltrin-tiktoken ALL DEPENDS ${VELTRIN_TIKTOKEN_STAMP})
add_dependencies(bpe_tests veltrin-tiktoken)
