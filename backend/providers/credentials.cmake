# Provider keys in the OS credential store (libsecret's Secret Service on
# Linux), and provider profiles and seat assignments in the database.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)

add_library(veltrin_credentials STATIC
  ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/libsecret_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_secret_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_restore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_store.cpp)
target_link_libraries(veltrin_credentials
  PUBLIC veltrin_provider_profiles veltrin_store nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::LIBSECRET veltrin_warnings)
