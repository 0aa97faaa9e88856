# Installs the BPE rank files (cl100k_base, o200k_base) and the model table
# from the tiktoken package of the npm registry under PREFIX, once. The back
# end finds them there (or through VELTRIN_TIKTOKEN_DIR) and counts tokens
# conservatively without them; the tests that check the exact counts need them.
#
#   cmake -DNPM=<npm> -DPREFIX=<dir> [-DREQUIRED=ON] [-DSTAMP=<file to touch>] -P EnsureTiktoken.cmake
set(TIKTOKEN_VERSION 1.0.22)
set(package "${PREFIX}/node_modules/tiktoken")
if(NOT EXISTS "${package}/encoders/o200k_base.json" OR NOT EXISTS "${package}/encoders/cl100k_base.json"
   OR NOT EXISTS "${package}/model_to_encoding.json")
  message(NOTICE "Installing the tiktoken rank files")
  file(MAKE_DIRECTORY "${PREFIX}")
  execute_process(
    COMMAND "${NPM}" install --prefix "${PREFIX}" --no-audit --no-fund --no-save --silent "tiktoken@${TIKTOKEN_VERSION}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    if(REQUIRED)
      message(FATAL_ERROR "npm could not install tiktoken@${TIKTOKEN_VERSION} under ${PREFIX}:\n${output}")
    endif()
    message(WARNING "tiktoken not installed: token counts stay conservative\n${output}")
    return()
  endif()
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
