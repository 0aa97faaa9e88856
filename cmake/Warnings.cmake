# Strict warnings for our own targets only; third-party headers come in as system includes.
add_library(veltrin_warnings INTERFACE)
target_compile_options(veltrin_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers
  # g++ 12 misreads Asio's coroutine-frame allocator (operator new paired with
  # free through its recycling cache) as a mismatch once optimising.
  -Wno-mismatched-new-delete)
