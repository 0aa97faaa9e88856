veltrin_test(source_extraction_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_extraction_test.cpp ${CMAKE_CURRENT_LIST_DIR}/html_text_test.cpp
  LIBS veltrin_extraction veltrin_document_fixtures)
