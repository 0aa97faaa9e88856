veltrin_test(high_risk_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/high_risk_policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/high_risk_service_test.cpp
  LIBS veltrin_high_risk nlohmann_json::nlohmann_json)
