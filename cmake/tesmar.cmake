# Shared build rules for every folder of the project.

set(TESMAR_WARNINGS -Wall -Wextra -Wpedantic)
# The numerical code fixes its sum order and rounding and compares NaN by
# IEEE rules: no contraction into FMA and never -ffast-math.
set(TESMAR_FP_FLAGS -ffp-contract=off -fno-fast-math)

if(TESMAR_SANITIZE)
  set(TESMAR_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${TESMAR_SAN_FLAGS})
  add_link_options(${TESMAR_SAN_FLAGS})
endif()

# tesmar_apply_flags(<target>): warnings and floating-point rules.
function(tesmar_apply_flags target)
  target_compile_options(${target} PRIVATE ${TESMAR_WARNINGS} ${TESMAR_FP_FLAGS})
endfunction()

# tesmar_library(<name> [DEPS <targets>...])
# A static library over <folder>/include and every .cpp under <folder>/src
# (whose tree mirrors the headers' tree), exposed as tesmar::<name>. The
# library's private headers live in <folder>/src.
function(tesmar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tesmar_apply_flags(${name})
  add_library(tesmar::${name} ALIAS ${name})
endfunction()

# tesmar_tests(<prefix> [LIBS <targets>...])
# One GoogleTest executable per <folder>/tests/*.cpp, named <prefix>_<stem>.
# Every test gets a timeout so a deadlock fails instead of hanging. Test
# suites whose name contains "Threads" run again with the pool fixed at one
# and at four threads (the pool is sized once per process); these reruns are
# added for the executables whose source declares such a suite, and editing a
# test source configures again so that the decision follows it.
function(tesmar_tests prefix)
  if(NOT TESMAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(file ${tests})
    get_filename_component(stem ${file} NAME_WE)
    set(t ${prefix}_${stem})
    add_executable(${t} ${file})
    target_link_libraries(${t} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    tesmar_apply_flags(${t})
    gtest_discover_tests(${t} PROPERTIES TIMEOUT 600 DISCOVERY_TIMEOUT 120)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} src)
    # TEST, TEST_F, TEST_P, TYPED_TEST...: the suite is the first argument.
    if(src MATCHES "TEST(_F|_P)?\\([ \t\r\n]*[A-Za-z0-9_]*Threads")
      foreach(n 1 4)
        add_test(NAME ${t}.threads${n} COMMAND ${t} --gtest_filter=*Threads*.*)
        set_tests_properties(${t}.threads${n} PROPERTIES TIMEOUT 600 ENVIRONMENT "TESMAR_NUM_THREADS=${n}")
      endforeach()
    endif()
  endforeach()
endfunction()
