# Seats bound to provider profiles for a run (and the snapshots a run keeps),
# and the provider state the service starts with.
add_library(veltrin_run_assignments STATIC
  ${CMAKE_CURRENT_LIST_DIR}/assignment_resolution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_startup.cpp)
target_link_libraries(veltrin_run_assignments
  PUBLIC veltrin_records veltrin_analysis veltrin_provider_profiles veltrin_credentials
  PRIVATE veltrin_warnings)
