veltrin_test(templates_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/templates_test.cpp
  LIBS veltrin_templates)
