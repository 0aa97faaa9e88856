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
