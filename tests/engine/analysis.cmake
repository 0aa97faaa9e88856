veltrin_test(analysis_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/analysis_question_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/analysis_key_reasons_test.cpp
  LIBS veltrin_analysis)
