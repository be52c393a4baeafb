# Every outside library comes from a Debian package; a missing one stops configuring with the package's name.
include(FindPkgConfig)

function(tvx_missing what package)
  message(FATAL_ERROR "${what} not found: install the Debian package '${package}' (scripts/setup-deps.sh installs everything).")
endfunction()

find_package(Boost 1.81 QUIET COMPONENTS
  filesystem program_options thread regex iostreams date_time system)
if(NOT Boost_FOUND)
  tvx_missing("Boost 1.81" libboost1.81-all-dev)
endif()
find_package(Boost 1.81 QUIET COMPONENTS json)
if(NOT Boost_JSON_FOUND)
  tvx_missing("Boost.JSON 1.81" libboost-json1.81-dev)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)

pkg_check_modules(BOTAN2 QUIET IMPORTED_TARGET botan-2)
if(NOT BOTAN2_FOUND)
  tvx_missing("Botan 2" libbotan-2-dev)
endif()

# Only the standard Cryptoki header; providers are loaded by path at run time, never linked.
pkg_check_modules(P11KIT QUIET p11-kit-1)
if(NOT P11KIT_FOUND)
  tvx_missing("The Cryptoki header of p11-kit" libp11-kit-dev)
endif()
add_library(tvx_dep_cryptoki INTERFACE)
target_include_directories(tvx_dep_cryptoki SYSTEM INTERFACE ${P11KIT_INCLUDE_DIRS})

pkg_check_modules(CRYPTOPP QUIET IMPORTED_TARGET libcrypto++)
if(NOT CRYPTOPP_FOUND)
  tvx_missing("Crypto++" libcrypto++-dev)
endif()

pkg_check_modules(LUA54 QUIET IMPORTED_TARGET lua5.4)
if(NOT LUA54_FOUND)
  tvx_missing("Lua 5.4" liblua5.4-dev)
endif()

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h)
if(NOT RAPIDJSON_INCLUDE_DIR)
  tvx_missing("RapidJSON" rapidjson-dev)
endif()

find_path(RAPIDXML_INCLUDE_DIR rapidxml.hpp PATH_SUFFIXES rapidxml)
if(NOT RAPIDXML_INCLUDE_DIR)
  tvx_missing("RapidXML" librapidxml-dev)
endif()

find_path(TOML11_INCLUDE_DIR toml.hpp PATH_SUFFIXES toml11)
if(NOT TOML11_INCLUDE_DIR)
  tvx_missing("toml11" libtoml11-dev)
endif()

# Debian's Lua 5.4 build of the cjson module; copied beside the programs as libKxcjson.so.
find_file(LUA_CJSON_MODULE cjson.so PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lua/5.4 /usr/lib/lua/5.4 NO_DEFAULT_PATH)
if(NOT LUA_CJSON_MODULE)
  tvx_missing("lua-cjson for Lua 5.4" lua-cjson)
endif()

add_library(tvx_dep_header_only INTERFACE)
target_include_directories(tvx_dep_header_only SYSTEM INTERFACE
  ${RAPIDJSON_INCLUDE_DIR} ${RAPIDXML_INCLUDE_DIR} ${TOML11_INCLUDE_DIR})
target_link_libraries(tvx_dep_header_only INTERFACE Boost::headers)

if(TVX_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    tvx_missing("GoogleTest" "libgtest-dev libgmock-dev")
  endif()
endif()
if(TVX_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    tvx_missing("Google Benchmark" libbenchmark-dev)
  endif()
endif()
