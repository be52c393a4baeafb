# One helper per kind of artefact: internal libraries, plug-ins, shared libraries, programs, tests.
#
# Output layout of the build tree (mirrored by `cmake --install`):
#   bin/           programs, libKxTorvexImpl.so, libtvx.so, libKxcjson.so
#   bin/plugins/   loader, adapter and target-access plug-ins (libKx<Name>.so)
#   bin/targets/   target definitions
set(TVX_BIN_DIR "${PROJECT_BINARY_DIR}/bin")
set(TVX_PLUGIN_DIR "${TVX_BIN_DIR}/plugins")
set(TVX_TARGETS_DIR "${TVX_BIN_DIR}/targets")
set(TVX_TEST_BIN_DIR "${PROJECT_BINARY_DIR}/tests-bin")
set(TVX_INSTALL_DIR "bin")
file(MAKE_DIRECTORY "${TVX_BIN_DIR}" "${TVX_PLUGIN_DIR}" "${TVX_TARGETS_DIR}")

find_package(Threads REQUIRED)

add_library(tvx_build_flags INTERFACE)
target_compile_options(tvx_build_flags INTERFACE -Wall -Wextra $<$<BOOL:${TVX_WERROR}>:-Werror>)
target_include_directories(tvx_build_flags INTERFACE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(tvx_build_flags INTERFACE tvx_dep_header_only Threads::Threads ${CMAKE_DL_LIBS})
if(TVX_SANITIZE)
  set(_tvx_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC 12 reports false maybe-uninitialized warnings inside the standard library under ASan.
  target_compile_options(tvx_build_flags INTERFACE ${_tvx_san} -Wno-maybe-uninitialized)
  target_link_options(tvx_build_flags INTERFACE ${_tvx_san})
endif()
if(TVX_TSAN)
  # Asio's completion path uses a thread fence, which GCC warns about under ThreadSanitizer in every user of
  # an io_context: ThreadSanitizer does not model fences. Asio orders its queues with locks as well.
  target_compile_options(tvx_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(tvx_build_flags INTERFACE -fsanitize=thread)
endif()

# tvx_library(<target> SOURCES ... [LIBS ...])
# A static, position-independent library of one source folder, linked into each deliverable that uses it.
function(tvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tvx_build_flags ${ARG_LIBS})
endfunction()

function(_tvx_origin_rpath name rpath)
  set_target_properties(${name} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${rpath}")
endfunction()

# Plug-ins and shared libraries export only what is marked TVX_EXPORT; the static code they carry stays
# private (--exclude-libs) and binds to their own copy (-Bsymbolic), so no two shared objects interpose.
set(_tvx_module_link_options -Wl,--exclude-libs,ALL -Wl,-Bsymbolic -Wl,--no-undefined)

# tvx_plugin(<Name> SOURCES ... [LIBS ...] [EXPORTS ...] [TEST_ONLY])
# Builds bin/plugins/libKx<Name>.so, a MODULE library opened with dlopen. EXPORTS keeps exactly the named
# symbols dynamic: header-only code (template statics, type information of default-visibility classes)
# would otherwise leave symbols in the plug-in's interface.
function(tvx_plugin name)
  cmake_parse_arguments(ARG "TEST_ONLY" "" "SOURCES;LIBS;EXPORTS" ${ARGN})
  set(target Kx${name})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE tvx_build_flags ${ARG_LIBS})
  target_link_options(${target} PRIVATE ${_tvx_module_link_options})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib" OUTPUT_NAME "Kx${name}"
    LIBRARY_OUTPUT_DIRECTORY "${TVX_PLUGIN_DIR}")
  _tvx_origin_rpath(${target} "$ORIGIN:$ORIGIN/..")
  if(ARG_EXPORTS)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
    list(JOIN ARG_EXPORTS "; " names)
    file(WRITE "${script}" "{ global: ${names}; local: *; };\n")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  endif()
  if(NOT ARG_TEST_ONLY)
    install(TARGETS ${target} LIBRARY DESTINATION "${TVX_INSTALL_DIR}/plugins")
  endif()
endfunction()

# tvx_loader_plugin(<Name> SOURCES ... [LIBS ...] [TEST_ONLY])
# A loader plug-in: built on the loader frame, its records forwarded to the host, and exactly the three
# loader exports (written with TVX_LOADER_PLUGIN).
function(tvx_loader_plugin name)
  cmake_parse_arguments(ARG "TEST_ONLY" "" "SOURCES;LIBS" ${ARGN})
  set(test_only "")
  if(ARG_TEST_ONLY)
    set(test_only TEST_ONLY)
  endif()
  tvx_plugin(${name} ${test_only} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} tvx_loader_frame tvx_logging_forward
    EXPORTS create getVersion setLogger)
endfunction()

# tvx_shared_library(<target> OUTPUT_NAME <name> SOURCES ... [LIBS ...])
# A shared library that sits beside the programs (libKxTorvexImpl.so, libtvx.so).
function(tvx_shared_library name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tvx_build_flags ${ARG_LIBS})
  target_link_options(${name} PRIVATE ${_tvx_module_link_options})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TVX_BIN_DIR}")
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
  endif()
  _tvx_origin_rpath(${name} "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION "${TVX_INSTALL_DIR}")
endfunction()

# tvx_program(<name> SOURCES ... [LIBS ...])
# A program in bin/; it links the host-side logging provider, which drops records.
function(tvx_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tvx_build_flags ${ARG_LIBS} tvx_logging_host)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TVX_BIN_DIR}")
  _tvx_origin_rpath(${name} "$ORIGIN")
  install(TARGETS ${name} RUNTIME DESTINATION "${TVX_INSTALL_DIR}")
endfunction()

# tvx_test(<name> SOURCES ... [LIBS ...] [NO_HOST_LOGGING] [ENVIRONMENT NAME=value ...])
# A GoogleTest program discovered by CTest. Tests find the build tree and their fixtures through
# TVX_BIN_DIR, TVX_TEST_DATA_DIR and TVX_SOURCE_DIR. ENVIRONMENT is set for every test of the program
# (for what must be in place before it starts, such as the dynamic loader's search path).
function(tvx_test name)
  cmake_parse_arguments(ARG "NO_HOST_LOGGING" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set(logging tvx_logging_host)
  if(ARG_NO_HOST_LOGGING)
    set(logging "")
  endif()
  target_link_libraries(${name} PRIVATE tvx_build_flags ${ARG_LIBS} ${logging} GTest::gmock_main)
  target_compile_definitions(${name} PRIVATE
    TVX_BIN_DIR="${TVX_BIN_DIR}"
    TVX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    TVX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TVX_TEST_BIN_DIR}")
  set(environment "")
  if(ARG_ENVIRONMENT)
    set(environment PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}" ${environment})
endfunction()

# tvx_bench(<name> SOURCES ... [LIBS ...])
function(tvx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tvx_build_flags ${ARG_LIBS} tvx_logging_host benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench-bin")
endfunction()
