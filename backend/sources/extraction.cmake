# Files and pages turned into text: PDF through poppler, DOCX through libzip
# and pugixml, HTML through libxml2, character sets through ICU.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
add_library(veltrin_extraction STATIC
  ${CMAKE_CURRENT_LIST_DIR}/document_readers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_decoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_extraction.cpp)
target_link_libraries(veltrin_extraction
  PUBLIC veltrin_common veltrin_unicode
  PRIVATE PkgConfig::POPPLER_CPP PkgConfig::LIBZIP PkgConfig::PUGIXML PkgConfig::LIBXML2 ICU::uc veltrin_warnings)
