# Strict warnings for our own targets only; third-party headers come in as system includes.
#
# Warnings stop the project's own builds (./veltrin turns VELTRIN_WERROR on),
# but not a user's plain CMake build: a compiler's false positive (g++ 12 at
# -O3 sees a restrict overlap inside std::string code of the tests) must not
# keep anyone from building a release.
set(VELTRIN_WERROR_FLAG "")
if(VELTRIN_WERROR)
  set(VELTRIN_WERROR_FLAG -Werror)
endif()
add_library(veltrin_warnings INTERFACE)
target_compile_options(veltrin_warnings INTERFACE -Wall -Wextra ${VELTRIN_WERROR_FLAG} -Wno-missing-field-initializers
  # g++ 12 misreads Asio's coroutine-frame allocator (operator new paired with
  # free through its recycling cache) as a mismatch once optimising.
  -Wno-mismatched-new-delete)
