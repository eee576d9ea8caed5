# zelvane_package(<name> SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# One static library per package, zelvane_<name>, with its tests in one
# GoogleTest executable whose test names carry the package as a prefix. Every
# test executable may use the matchers of src/testsupport.
function(zelvane_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(zelvane_${name} STATIC ${P_SOURCES})
  target_include_directories(zelvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelvane_${name} PUBLIC ${P_DEPS})
  if(NOT ZELVANE_TSAN_SOURCES STREQUAL "")
    zelvane_tsan_sources(${P_SOURCES})
  endif()
  if(ZELVANE_BUILD_TESTS AND P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_link_libraries(${name}_test PRIVATE zelvane_${name} ${P_TEST_DEPS}
      $<TARGET_NAME_IF_EXISTS:zelvane_testsupport> GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE ZELVANE_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    target_compile_options(${name}_test PRIVATE ${ZELVANE_TEST_COMPILE_OPTIONS})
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

# zelvane_tsan_sources(<source>...): the sources matching ZELVANE_TSAN_SOURCES
# are compiled with ThreadSanitizer.
function(zelvane_tsan_sources)
  foreach(src IN LISTS ARGN)
    get_filename_component(full "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(full MATCHES "${ZELVANE_TSAN_SOURCES}")
      set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer)
    endif()
  endforeach()
endfunction()
