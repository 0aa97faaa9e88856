veltrin_test(provider_profiles_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/provider_profile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/provider_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/provider_catalog_test.cpp
  LIBS veltrin_provider_profiles nlohmann_json::nlohmann_json)
