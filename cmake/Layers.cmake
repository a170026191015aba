# Each layer of the code is one static library made of the sources in its folder.
# New sources are picked up at the next build without touching any CMake file.
function(veltamc_layer name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${dir})
endfunction()

# How many times longer than in a release build a test's waits may take: the sanitizers slow
# every program several times, and a loaded machine slows it further. The tests' own bounds
# (tests/support/Waits.h) and ctest's last guard grow by this factor.
if(VELTAMC_SANITIZE MATCHES "thread")
  set(VELTAMC_WAIT_SCALE 6)
elseif(VELTAMC_SANITIZE)
  set(VELTAMC_WAIT_SCALE 3)
else()
  set(VELTAMC_WAIT_SCALE 1)
endif()

# A test folder is one GoogleTest executable; each case is one CTest test, with one label
# (ctest -L takes a pattern, so the ThreadSanitizer stage selects several labels at once).
function(veltamc_tests name dir)
  cmake_parse_arguments(T "" "LABELS" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # TIMEOUT is a last guard only: every wait of a test has its own, shorter bound, scaled by
  # the same factor. Listing the tests of a sanitized program on a loaded machine can take
  # longer than the 5 s default.
  math(EXPR timeout "120 * ${VELTAMC_WAIT_SCALE}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${timeout})
  # "<label> <program>" per line in <build>/suites.txt, so that scripts/test.sh builds only
  # the programs of the suites that it runs.
  set_property(GLOBAL APPEND PROPERTY VELTAMC_SUITES "${T_LABELS} ${name}")
  get_property(suites GLOBAL PROPERTY VELTAMC_SUITES)
  list(JOIN suites "\n" text)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/suites.txt CONTENT "${text}\n" @ONLY)
endfunction()
