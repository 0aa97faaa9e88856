# Fails when a back-end folder includes a folder above its own layer, or two
# folders of one layer include each other. Layers, bottom first:
#   common → records → store → providers, risk, decisions, sources,
#   maintenance → engine → service
# Known upward includes that are still to be moved are listed, one
# "file -> folder" a line, in tests/layering/known-upward-includes.txt; the
# list may only shrink: a listed include that is gone fails too, so the list
# is kept exact.
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckLayers.cmake

cmake_minimum_required(VERSION 3.25)

set(rank_common 0)
set(rank_records 1)
set(rank_store 2)
foreach(folder providers risk decisions sources maintenance)
  set(rank_${folder} 3)
endforeach()
set(rank_engine 4)
set(rank_service 5)

file(STRINGS "${SOURCE_DIR}/tests/layering/known-upward-includes.txt" known REGEX "^[^#]")
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/backend/*.cpp" "${SOURCE_DIR}/backend/*.hpp")
list(SORT sources)

set(found "")
set(edges "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^backend/([a-z_]+)/" _ "${source}")
  set(from "${CMAKE_MATCH_1}")
  if(NOT DEFINED rank_${from})
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"([a-z_]+)/" _ "${line}")
    set(to "${CMAKE_MATCH_1}")
    if(to STREQUAL from OR NOT DEFINED rank_${to})
      continue()
    endif()
    list(APPEND edges "${from}>${to}")
    if(rank_${to} GREATER rank_${from})
      list(APPEND found "${source} -> ${to}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES found)
list(REMOVE_DUPLICATES edges)

set(problems "")
foreach(item IN LISTS found)
  if(NOT item IN_LIST known)
    string(APPEND problems "  ${item}: includes a folder above its layer\n")
  endif()
endforeach()
foreach(item IN LISTS known)
  if(NOT item IN_LIST found)
    string(APPEND problems "  ${item}: listed as known, but no longer there; take it off the list\n")
  endif()
endforeach()
foreach(edge IN LISTS edges)
  string(REPLACE ">" ";" pair "${edge}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(rank_${from} EQUAL rank_${to} AND "${to}>${from}" IN_LIST edges AND from STRLESS to)
    string(APPEND problems "  ${from} and ${to} include each other\n")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "The back end's folders do not depend downward only:\n${problems}")
endif()
list(LENGTH sources count)
message(STATUS "layers: ${count} files, every include downward or known")
