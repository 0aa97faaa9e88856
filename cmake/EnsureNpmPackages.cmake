# Installs the web pages' npm packages exactly as locked (npm ci), unless the
# installed tree was made from this very lock file. The mark it keeps in
# node_modules is the one ./veltrin keeps, so either may install and the other
# then leaves the packages alone. A checkout built with plain CMake has no
# packages until this runs.
#
#   cmake -DUI_DIR=<web/ui> -DNPM=<npm> [-DSTAMP=<file to touch>] -P EnsureNpmPackages.cmake
file(SHA256 "${UI_DIR}/package-lock.json" lock_hash)
set(mark "${UI_DIR}/node_modules/.veltrin-lock-hash")
set(installed "")
if(EXISTS "${mark}")
  file(READ "${mark}" installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(NOTICE "Installing the web pages' npm packages (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}. The web pages need their npm packages; "
                        "configure with -DVELTRIN_WEB_UI=OFF to build without them.")
  endif()
  file(WRITE "${mark}" "${lock_hash}\n")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
