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
# C++14's sized deallocation functions, which GCC declares by default and clang before 19 only with this flag.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(tvx_build_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
endif()
target_include_directories(tvx_build_flags INTERFACE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(tvx_build_flags INTERFACE tvx_dep_header_only Threads::Threads ${CMAKE_DL_LIBS})
# The link macros Boost's imported libraries add to their users, for every target alike: a target's
# macros must match its precompiled header's (see _tvx_build_speed). They only select shared linking.
foreach(component ATOMIC CHRONO CONTAINER DATE_TIME FILESYSTEM IOSTREAMS JSON PROGRAM_OPTIONS REGEX SYSTEM THREAD)
  target_compile_definitions(tvx_build_flags INTERFACE BOOST_${component}_DYN_LINK BOOST_${component}_NO_LIB)
endforeach()

# Asio's scheduler, reactor and socket operations are compiled once, in tvx_asio, instead of in every source
# file that runs an io_context (a sixth of such a file's compile time under the sanitizers); so are the
# third-party class templates of src/utils/ExternTemplates.h (a fifth of a batched library's). Every target
# takes tvx_asio through tvx_build_flags; a target that uses none of it pulls no object from it.
target_compile_definitions(tvx_build_flags INTERFACE BOOST_ASIO_SEPARATE_COMPILATION)
add_library(tvx_asio STATIC "${PROJECT_SOURCE_DIR}/src/utils/AsioLibrary.cpp"
  "${PROJECT_SOURCE_DIR}/src/utils/ExternTemplates.cpp")
target_link_libraries(tvx_asio PRIVATE tvx_build_flags)
target_link_libraries(tvx_build_flags INTERFACE $<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,tvx_asio>>:tvx_asio>)
if(TVX_SANITIZE)
  set(_tvx_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC 12 reports false maybe-uninitialized warnings inside the standard library under ASan.
  # Address checks as calls into the runtime rather than inline code: the same checks with a tenth less
  # code to optimise and generate in every instrumented file.
  target_compile_options(tvx_build_flags INTERFACE ${_tvx_san} -Wno-maybe-uninitialized
    --param=asan-instrumentation-with-call-threshold=0)
  target_link_options(tvx_build_flags INTERFACE ${_tvx_san})
endif()
if(TVX_TSAN)
  # Asio's completion path uses a thread fence, which GCC warns about under ThreadSanitizer in every user of
  # an io_context: ThreadSanitizer does not model fences. Asio orders its queues with locks as well.
  target_compile_options(tvx_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(tvx_build_flags INTERFACE -fsanitize=thread)
endif()

# Internal static libraries are thin archives: they name their objects instead of copying them, so the
# sanitizer build does not write its several hundred megabytes of objects a second time. They are never
# installed, and mold and ld read them alike.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# mold links the test build's 250 programs and plug-ins in a fraction of ld's time (scripts/setup-deps.sh
# installs it; without it the default linker is used).
find_program(TVX_MOLD mold)
if(TVX_MOLD)
  target_link_options(tvx_build_flags INTERFACE -fuse-ld=mold)
endif()

# Build time. Every helper below passes its target to _tvx_build_speed, so a new library, plug-in, program or
# test gets these by being declared through its helper:
# - TVX_UNITY_BUILD (scripts/test.sh turns it on): the sources of a target are compiled in batches of up to
#   eight, one compiler run per batch, so the headers they share (Asio, Boost, RapidJSON, Botan, GoogleTest)
#   are read and their templates compiled once per batch instead of once per file. A batch is one
#   translation unit, so names at namespace scope in different files of one target (in anonymous namespaces
#   and `static` ones too) must differ, a `using namespace` or a macro of one file reaches the files after
#   it, and each file must include what it uses. Helpers that several test files want go into a header of
#   the test folder. A file that cannot be batched is listed with
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
# - With TVX_UNITY_BUILD, libraries, plug-ins and shared libraries (one set of compile options, all
#   position-independent) take one precompiled header of the Asio, Boost.Filesystem, Boost.Format, RapidJSON
#   and standard headers most of them include, with the explicit instantiation declarations of
#   src/utils/ExternTemplates.h (tvx_library_pch): a batch then parses none of them. Loading
#   it costs a few seconds, so it pays in the batched build, where each compiler run holds many files. It
#   is only taken with the macros it was made with: Boost's link macros are defined for every target alike.
# - Tests: GoogleTest, GoogleMock and the headers above are precompiled once (tvx_test_pch) for all test
#   programs, and the test programs' own code is compiled without optimisation under the sanitizers; the
#   code they test keeps the build type's optimisation.
# GCC takes a batched source file for a header and would warn about its classes that use types of an
# anonymous namespace (-Wsubobject-linkage), which is sound in a source file.
function(_tvx_build_speed name)
  if(TVX_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    get_target_property(type ${name} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      target_precompile_headers(${name} REUSE_FROM tvx_library_pch)
    endif()
  endif()
endfunction()

# The third-party and standard headers most sources include, precompiled once (tvx_library_pch) for the
# libraries, plug-ins and shared libraries of the batched build.
set(_tvx_common_headers
  <algorithm> <atomic> <chrono> <cstdint> <fstream> <functional> <iostream> <map> <memory> <mutex>
  <optional> <sstream> <string> <thread> <vector>
  <boost/asio/error.hpp> <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/filesystem/operations.hpp> <boost/filesystem/path.hpp> <boost/format.hpp>
  <boost/make_shared.hpp> <boost/shared_ptr.hpp>
  <rapidjson/document.h> <rapidjson/stringbuffer.h> <rapidjson/writer.h>
  "${PROJECT_SOURCE_DIR}/src/utils/ExternTemplates.h")
if(TVX_UNITY_BUILD)
  set(_tvx_library_pch_source "${PROJECT_BINARY_DIR}/tvx_library_pch.cpp")
  file(CONFIGURE OUTPUT "${_tvx_library_pch_source}" CONTENT "// The precompiled headers' own translation unit.\n")
  add_library(tvx_library_pch STATIC EXCLUDE_FROM_ALL "${_tvx_library_pch_source}")
  target_link_libraries(tvx_library_pch PRIVATE tvx_build_flags)
  target_precompile_headers(tvx_library_pch PRIVATE ${_tvx_common_headers})
endif()

# tvx_library(<target> SOURCES ... [LIBS ...])
# A static, position-independent library of one source folder, linked into each deliverable that uses it.
function(tvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tvx_build_flags ${ARG_LIBS})
  _tvx_build_speed(${name})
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
  _tvx_build_speed(${target})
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
  _tvx_build_speed(${name})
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
  _tvx_build_speed(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TVX_BIN_DIR}")
  _tvx_origin_rpath(${name} "$ORIGIN")
  install(TARGETS ${name} RUNTIME DESTINATION "${TVX_INSTALL_DIR}")
endfunction()

# The test programs' own code: fixtures, assertions and matchers, compiled without optimisation under the
# sanitizers (40 % less compile time; the libraries under test keep the build type's optimisation), with GoogleTest,
# GoogleMock and the common third-party headers precompiled once in tvx_test_pch. A precompiled header is
# only taken by a compile with the same options, so tvx_test_pch is built as a test program is.
if(TVX_BUILD_TESTS)
  set(_tvx_test_optimisation $<$<OR:$<BOOL:${TVX_SANITIZE}>,$<BOOL:${TVX_TSAN}>>:-O0>)
  set(_tvx_test_pch_source "${PROJECT_BINARY_DIR}/tvx_test_pch.cpp")
  file(CONFIGURE OUTPUT "${_tvx_test_pch_source}" CONTENT "// The precompiled headers' own translation unit.\n")
  add_executable(tvx_test_pch EXCLUDE_FROM_ALL "${_tvx_test_pch_source}")
  target_link_libraries(tvx_test_pch PRIVATE tvx_build_flags GTest::gmock_main)
  target_compile_options(tvx_test_pch PRIVATE ${_tvx_test_optimisation})
  target_precompile_headers(tvx_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${_tvx_common_headers})
endif()

function(_tvx_test_code name)
  target_compile_options(${name} PRIVATE ${_tvx_test_optimisation})
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${name} REUSE_FROM tvx_test_pch)
  endif()
endfunction()

# tvx_test(<name> SOURCES ... [LIBS ...] [NO_HOST_LOGGING] [OWN_PROGRAM] [ENVIRONMENT NAME=value ...])
# A GoogleTest program run by CTest: each of its cases in a process of its own (TVX_TEST_EACH_CASE, for
# `ctest -R Suite.Case`), or the whole program in one process, which scripts/test.sh takes: a sanitizer
# program's start and exit (mapping, relocation, the leak scan) cost half a second of CPU, about two thirds
# of the suite's run time when paid for each of 2,000 cases. Tests find the build tree and their fixtures through
# TVX_BIN_DIR, TVX_TEST_DATA_DIR and TVX_SOURCE_DIR. ENVIRONMENT is set for every test of the program
# (for what must be in place before it starts, such as the dynamic loader's search path). A program whose
# libraries log through the image library's records lists "$<LINK_GROUP:RESCAN,tvx_image,tvx_logging_host>"
# in LIBS: the host logging provider is then found wherever the image library lands on the link line.
#
# With TVX_TEST_MERGED (scripts/test.sh's sanitizer build), the programs of one test folder are compiled
# into one binary, <folder>_tests in tests-bin: a test compiler run has a fixed cost of several seconds
# (GoogleTest's and the standard library's templates instantiated and compiled again), which one batch of
# eight files pays once instead of once per program. CTest still runs each program by its name, in a
# process of its own, with its own ENVIRONMENT: the binary runs only the tests defined in the program's
# source files (tests/support/TestMain.cpp), and <folder>_tests_claimed checks that every test it holds
# belongs to one of the folder's programs. <name> is then a custom target, so add_dependencies(<name> ...)
# still reach the binary; a program that needs a target of its own (compile definitions, include
# directories, its own output directory or link options) or replaces what is process-wide (the global
# allocation functions) says OWN_PROGRAM; configuring fails loudly where one that does not say so is given
# such settings. A program with its own logging provider (NO_HOST_LOGGING) always has a binary of its own.
function(tvx_test name)
  cmake_parse_arguments(ARG "NO_HOST_LOGGING;OWN_PROGRAM" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  set(logging tvx_logging_host)
  if(ARG_NO_HOST_LOGGING)
    set(logging "")
  endif()
  # A program with its own logging provider keeps a binary of its own: in a merged one, the first provider
  # on the link line would serve every program.
  if(TVX_TEST_MERGED AND NOT ARG_OWN_PROGRAM AND NOT ARG_NO_HOST_LOGGING)
    _tvx_join_merged_test(${name} "${ARG_SOURCES}" "${ARG_LIBS}" "${ARG_ENVIRONMENT}")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tvx_build_flags ${ARG_LIBS} ${logging} tvx_test_main)
  _tvx_test_program(${name})
  set(environment "")
  if(ARG_ENVIRONMENT)
    set(environment PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(TVX_TEST_EACH_CASE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY "${PROJECT_BINARY_DIR}" ${environment})
  else()
    _tvx_add_program_test(${name} ${name} "" "${ARG_ENVIRONMENT}")
  endif()
endfunction()

function(_tvx_test_program name)
  _tvx_build_speed(${name})
  _tvx_test_code(${name})
  target_compile_definitions(${name} PRIVATE
    TVX_BIN_DIR="${TVX_BIN_DIR}"
    TVX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    TVX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TVX_TEST_BIN_DIR}")
endfunction()

# One CTest test running the whole program <name> (of binary <binary>, with <arguments> before its own).
function(_tvx_add_program_test name binary arguments environment)
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${binary}> ${arguments} --gtest_brief=1
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
  if(environment)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()

function(_tvx_join_merged_test name sources libs environment)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" binary "${folder}_tests")
  set(files "")
  foreach(source IN LISTS sources)
    get_filename_component(file "${source}" ABSOLUTE)
    list(APPEND files "${file}")
  endforeach()
  # Made at the end of the folder, where the folder's imported targets are seen.
  get_property(known GLOBAL PROPERTY TVX_MERGED_TESTS)
  if(NOT binary IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY TVX_MERGED_TESTS ${binary})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tvx_make_merged_test [[${binary}]])")
  endif()
  set_property(GLOBAL APPEND PROPERTY TVX_MERGED_TESTS_${binary}_SOURCES ${files})
  set_property(GLOBAL APPEND PROPERTY TVX_MERGED_TESTS_${binary}_LIBS ${libs} tvx_logging_host)
  set_property(GLOBAL APPEND PROPERTY TVX_MERGED_TESTS_${binary}_PROGRAMS ${name})
  add_custom_target(${name})
  list(JOIN files "," file_list)
  _tvx_add_program_test(${name} ${binary} "--tvx_test_sources=${file_list}" "${environment}")
endfunction()

# Makes the merged test binary of one folder, after its last program.
function(_tvx_make_merged_test binary)
  get_property(files GLOBAL PROPERTY TVX_MERGED_TESTS_${binary}_SOURCES)
  get_property(libs GLOBAL PROPERTY TVX_MERGED_TESTS_${binary}_LIBS)
  get_property(programs GLOBAL PROPERTY TVX_MERGED_TESTS_${binary}_PROGRAMS)
  list(REMOVE_DUPLICATES files)
  list(REMOVE_DUPLICATES libs)
  add_executable(${binary} ${files})
  target_link_libraries(${binary} PRIVATE tvx_build_flags ${libs} tvx_test_main)
  _tvx_test_program(${binary})
  add_dependencies(${binary} ${programs})
  list(JOIN files "," file_list)
  add_test(NAME ${binary}_claimed COMMAND $<TARGET_FILE:${binary}> "--tvx_check_claimed=${file_list}")
endfunction()

# tvx_bench(<name> SOURCES ... [LIBS ...])
function(tvx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tvx_build_flags ${ARG_LIBS} tvx_logging_host benchmark::benchmark)
  _tvx_build_speed(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench-bin")
endfunction()
