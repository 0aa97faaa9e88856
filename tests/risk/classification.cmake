veltrin_test(risk_classification_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/risk_domains_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/classifier_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/risk_records_test.cpp
  LIBS veltrin_risk nlohmann_json::nlohmann_json)

veltrin_test(unicode_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/unicode_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unicode_regex_test.cpp
  LIBS veltrin_unicode)
