# Every dependency comes from Debian packages; nothing is fetched or vendored.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)

# Asio and Beast are compiled once, in backend/service/asio_beast_impl.cpp,
# instead of in every file that includes them.
add_library(veltrin_asio INTERFACE)
target_compile_definitions(veltrin_asio INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(veltrin_asio INTERFACE Boost::headers Threads::Threads)

# Unicode-aware patterns and properties.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
