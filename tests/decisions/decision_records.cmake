veltrin_test(decision_records_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/brief_builder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decision_store_test.cpp
  LIBS veltrin_decision_store veltrin_run_store veltrin_asio_impl)
veltrin_test(report_export_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_export_test.cpp
  LIBS veltrin_reports)
