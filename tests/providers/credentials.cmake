veltrin_test(credential_store_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/credential_store_test.cpp
  LIBS veltrin_credentials)

# Changes the process environment to reach (or miss) the session bus, so it
# runs as a program of its own.
veltrin_test(libsecret_backend_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/libsecret_backend_test.cpp
  LIBS veltrin_credentials)

veltrin_test(provider_restore_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/provider_restore_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/provider_store_test.cpp
  LIBS veltrin_credentials nlohmann_json::nlohmann_json)

veltrin_test(preferences_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preferences_test.cpp
  LIBS veltrin_preferences nlohmann_json::nlohmann_json)
