# A package's sources, and its test program's, compile in batches, a few to
# one unit (a unity build): each source spends most of its compile time
# parsing the same standard library, GoogleTest, JSON and library headers,
# and emitting the same inline functions and templates, and a batch does
# both once. A batch is a generated file that includes its sources by their
# path under src/ (the include folder), never by an absolute path, so that
# ccache (with CCACHE_BASEDIR at the checkout) serves a clone in another
# folder too. ZELVANE_UNITY_BATCH 0 compiles every source alone.
#
# A source that cannot share a unit with the others of its target compiles
# alone: it is listed here (by its path under src/), has the source property
# SKIP_UNITY_BUILD_INCLUSION, or has compile options or definitions of its
# own. Each listed one defines a helper, constant or fixture of the same
# name as another source's, in an anonymous namespace, or shadows a
# namespace another source's headers name; a new source that fails to
# compile in its batch with a "redefinition" or "ambiguous" error belongs
# here too, and so does one that scripts/unity-check.py reports: two
# sources of one batch whose internal functions share a name with other
# parameters, where a call could quietly pick the other source's overload,
# or a using-directive or macro one leaves to the sources after it.
set(ZELVANE_COMPILED_ALONE
  base/result_test.cpp
  bookfile/bookfile_test.cpp
  cast/preparations_test.cpp
  catalogue/jobs_store_test.cpp
  catalogue/operations_store_test.cpp
  catalogue/schema_exact_test.cpp
  catalogue/sealed_test.cpp
  catalogue/vault_keys_test.cpp
  crypto/x509_test.cpp
  discovery/dnssd_test.cpp
  hostservice/helpers_test.cpp
  httpserver/tls_test.cpp
  library/network_server_namespace_test.cpp
  library/server_network_test.cpp
  library/vault_conversion_test.cpp
  library/vault_discovery_test.cpp
  library/vault_offline_test.cpp
  library/vault_rekey_test.cpp
  library/vault_transport_test.cpp
  mediacompat/planner.cpp
  metaprobe/infer_test.cpp
  profile/family_test.cpp
  profile/golden_test.cpp
  remoteclient/bridge_test.cpp
  servermode/cast_create.cpp
  servermode/cast_streams_test.cpp
  servermode/decode_profile.cpp
  servermode/health_namespace_test.cpp
  servermode/health_probe_test.cpp
  servermode/lifecycle_test.cpp
  servermode/remote_endpoints_test.cpp
  servermode/server_lists_test.cpp
  servermode/sessions.cpp
  thumbnail/extraction_test.cpp
  thumbnail/extractor_test.cpp
  thumbnail/thumbnail_test.cpp
  vaultprotocol/offline_ceremony_test.cpp
  vaultprotocol/offline_test.cpp
)
set(ZELVANE_UNITY_BATCH 8 CACHE STRING "Sources compiled together in one unit; 0 for none")
function(zelvane_unity_batches target)
  if(NOT ZELVANE_UNITY_BATCH GREATER 0)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
  set(batched "")
  set(batch_files "")
  set(content "")
  set(n 0)
  set(k 0)
  list(APPEND sources "") # an empty entry closes the last batch
  foreach(src IN LISTS sources)
    if(src)
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${abs})
      get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(options ${src} COMPILE_OPTIONS)
      get_source_file_property(definitions ${src} COMPILE_DEFINITIONS)
      set(own FALSE)
      if(options OR definitions)
        set(own TRUE)
      endif()
      if(abs MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\." AND NOT skip
         AND NOT rel IN_LIST ZELVANE_COMPILED_ALONE AND NOT own)
        string(APPEND content "#include \"${rel}\"\n")
        list(APPEND batched ${src})
        math(EXPR n "${n} + 1")
      endif()
    endif()
    if(n GREATER 0 AND (n EQUAL ZELVANE_UNITY_BATCH OR NOT src))
      set(out ${dir}/batch_${k}.cpp)
      set(old "")
      if(EXISTS ${out})
        file(READ ${out} old)
      endif()
      # Written only when it changes: a new time stamp would rebuild it.
      if(NOT old STREQUAL content)
        file(WRITE ${out} "${content}")
      endif()
      list(APPEND batch_files ${out})
      set(content "")
      set(n 0)
      math(EXPR k "${k} + 1")
    endif()
  endforeach()
  if(batch_files AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc takes a class defined in an included source for one defined in a
    # header, and warns when it holds a type of that source's anonymous
    # namespace; a source in a batch is included exactly once, so the
    # one-definition hazard the warning is about cannot arise.
    set_source_files_properties(${batch_files} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  if(batched)
    # The batched sources leave the program's list (a property on them would
    # reach another target that compiles one of them too).
    list(REMOVE_ITEM sources ${batched} "")
    set_property(TARGET ${target} PROPERTY SOURCES ${sources} ${batch_files})
  endif()
endfunction()

# One precompiled header for every test program (clang): GoogleTest, GMock,
# JSON and the standard and system headers most tests include, about a third
# of a test unit's compile. It includes no header of this tree, so it is
# rebuilt only when the compiler, the flags or a system header change. It is
# compiled with the flags every test unit shares (clang refuses a precompiled
# header whose language options, optimisation level or command-line macros
# differ from the unit's); a unit's own definitions come after it, so one
# that changes what a system header means (a feature-test macro) must not be
# added to a test program with this on.
get_property(ZELVANE_MULTI_CONFIG GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT ZELVANE_MULTI_CONFIG)
  set(ZELVANE_TEST_PCH_DEFAULT ON)
else()
  set(ZELVANE_TEST_PCH_DEFAULT OFF)
endif()
option(ZELVANE_TEST_PCH "Compile the test programs against one precompiled header (clang)"
  ${ZELVANE_TEST_PCH_DEFAULT})
function(zelvane_test_pch_setup)
  if(NOT ZELVANE_TEST_PCH OR NOT ZELVANE_BUILD_TESTS OR TARGET zelvane_test_pch)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR ZELVANE_MULTI_CONFIG)
    message(FATAL_ERROR "ZELVANE_TEST_PCH needs clang and a single-configuration generator")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/test_pch)
  set(pch ${dir}/precompiled.h.pch)
  set(header ${PROJECT_SOURCE_DIR}/src/testsupport/precompiled.h)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  get_directory_property(options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  get_directory_property(definitions DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_DEFINITIONS)
  foreach(d IN LISTS definitions)
    list(APPEND flags -D${d})
  endforeach()
  list(APPEND flags ${options} ${ZELVANE_TEST_COMPILE_OPTIONS})
  if(CMAKE_POSITION_INDEPENDENT_CODE)
    list(APPEND flags ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  foreach(t GTest::gtest GTest::gmock)
    get_target_property(o ${t} INTERFACE_COMPILE_OPTIONS)
    get_target_property(d ${t} INTERFACE_COMPILE_DEFINITIONS)
    if(o)
      list(APPEND flags ${o})
    endif()
    if(d)
      foreach(x IN LISTS d)
        list(APPEND flags -D${x})
      endforeach()
    endif()
  endforeach()
  list(APPEND flags -pthread ${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION}
       -fpch-instantiate-templates)
  # One flag a line (a generator expression in the list may hold a ';').
  string(REPLACE ";" "\n" content "${flags}")
  file(GENERATE OUTPUT ${dir}/flags.rsp CONTENT "${content}\n")
  add_custom_command(OUTPUT ${pch}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} -DFLAGS=${dir}/flags.rsp
            -DHEADER=${header} -DOUTPUT=${pch} -P ${PROJECT_SOURCE_DIR}/cmake/precompile_header.cmake
    DEPENDS ${header} ${dir}/flags.rsp ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/cmake/precompile_header.cmake
    DEPFILE ${pch}.d
    COMMENT "Precompiling the test programs' header"
    VERBATIM)
  add_custom_target(zelvane_test_pch DEPENDS ${pch})
  set(ZELVANE_TEST_PCH_FILE ${pch} PARENT_SCOPE)
endfunction()

# zelvane_use_test_pch(<target>): the test program's units load the
# precompiled header. ccache uses a precompiled header only with the
# pch_defines and time_macros sloppiness (no source of this tree uses
# __DATE__ or __TIME__), and in its depend mode: on a miss it otherwise runs
# the preprocessor, which with a precompiled header includes the header by
# the path the precompiled header recorded, and this one, compiled from
# standard input so that no clone's path is in it, has no such file. In
# depend mode ccache hashes the command line, the source, the precompiled
# header's bytes and each header the compiler's dependency file lists.
function(zelvane_use_test_pch target)
  if(NOT ZELVANE_TEST_PCH_FILE)
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread "SHELL:-include-pch ${ZELVANE_TEST_PCH_FILE}")
  add_dependencies(${target} zelvane_test_pch)
  get_target_property(sources ${target} SOURCES)
  set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${ZELVANE_TEST_PCH_FILE})
  if(CCACHE_PROGRAM)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_DEPEND=1 ${CCACHE_PROGRAM})
  endif()
endfunction()

# zelvane_package(<name> SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# One static library per package, zelvane_<name>, with its tests in one
# GoogleTest executable whose test names carry the package as a prefix. Every
# test executable may use the matchers of src/testsupport.
function(zelvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(zelvane_${name} STATIC ${P_SOURCES})
  target_include_directories(zelvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelvane_${name} PUBLIC ${P_DEPS})
  zelvane_unity_batches(zelvane_${name})
  if(ZELVANE_BUILD_TESTS AND P_TESTS AND (ZELVANE_TEST_PACKAGES STREQUAL "" OR name IN_LIST ZELVANE_TEST_PACKAGES))
    add_executable(${name}_test ${P_TESTS})
    target_link_libraries(${name}_test PRIVATE zelvane_${name} ${P_TEST_DEPS}
      $<TARGET_NAME_IF_EXISTS:zelvane_testsupport> GTest::gmock GTest::gtest_main)
    # The test data folder by its path from the program's folder (see
    # src/testsupport/testdata.h).
    file(RELATIVE_PATH testdata ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
    target_compile_definitions(${name}_test PRIVATE ZELVANE_TESTDATA_FROM_PROGRAM="${testdata}")
    target_compile_options(${name}_test PRIVATE ${ZELVANE_TEST_COMPILE_OPTIONS})
    zelvane_unity_batches(${name}_test)
    zelvane_use_test_pch(${name}_test)
    target_compile_options(${name}_test PRIVATE
      "SHELL:-include ${PROJECT_SOURCE_DIR}/src/testsupport/testdata.h")
    gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ZELVANE_TEST_BINARY=$<TARGET_FILE:${name}_test>")
  endif()
endfunction()

# zelvane_fuzz_targets(<package> <name>...): one libFuzzer program per
# <name>.cpp of the package's folder, <package>_<name>, in the fuzz build.
function(zelvane_fuzz_targets package)
  if(NOT ZELVANE_FUZZ)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    add_executable(${package}_${target} ${target}.cpp)
    target_link_libraries(${package}_${target} PRIVATE zelvane_${package})
    target_link_options(${package}_${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# zelvane_test_costs(<test> <seconds> [<test> <seconds>]...): the usual
# seconds of this folder's longest tests. CTest starts the costliest tests
# first, but a new build folder (a fresh clone, CI) has no timings of its own
# yet: without a cost the long end-to-end tests, declared last, would start
# last and leave every other core idle while they finish. A test added in
# this folder takes its cost now; a test that GoogleTest discovery lists when
# the tests run takes it as CTest reads this folder (call this after the
# folder's gtest_discover_tests). Once CTest has timed a test, its own
# figure counts.
function(zelvane_test_costs)
  set(pairs ${ARGN})
  set(later "")
  while(pairs)
    list(POP_FRONT pairs name cost)
    if(TEST "${name}")
      set_tests_properties("${name}" PROPERTIES COST ${cost})
    else()
      string(APPEND later "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost})\n")
    endif()
  endwhile()
  if(NOT later STREQUAL "")
    set(file "${CMAKE_CURRENT_BINARY_DIR}/zelvane_test_costs.cmake")
    file(WRITE "${file}" "${later}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  endif()
endfunction()
