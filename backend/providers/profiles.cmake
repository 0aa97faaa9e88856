add_library(veltrin_provider_profiles STATIC
  ${CMAKE_CURRENT_LIST_DIR}/provider_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/public_provider.cpp)
target_link_libraries(veltrin_provider_profiles
  PUBLIC veltrin_provider_records veltrin_common
  PRIVATE veltrin_warnings)
