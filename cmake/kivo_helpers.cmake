# The build properties of a test executable.
# It links as a fixed-position executable. ctest runs each test in a process of its own, and an
# instrumented test binary holds over a million pointers in its data: as a position-independent
# executable, each start relocated all of them (writing, so page-faulting, their pages), about a
# fifth of an ASan test process's start. The libraries stay position-independent for the Node
# modules; fixed-position code may link them.
# The sanitizer build (CI's only compile of the tests) compiles it as one unity batch: the
# GoogleTest, gMock and fake service templates its files share are instantiated and instrumented
# once instead of once per batch, about a third less CPU time for the largest against batches of
# eight (kivo_core_test: 1.8 GB at the peak with clang). Names at namespace scope are unique within a
# target (see CMakeLists.txt), so any batching compiles.
# There the test's own sources compile at -O0 (line tables kept): ASan and UBSan instrument
# unoptimised code fully, and the libraries under test and the fake service keep -O1, so every
# check still runs on the code it is meant for, at a fraction of the compile time of the
# optimiser on GoogleTest's and gMock's templates. A folder that sets KIVO_TESTS_OPTIMISED keeps
# its tests at the build's level: the backtrace tests resolve the file and line of their own
# frames, which libdw finds in clang's -O1 line tables but not in its -O0 ones.
function(kivo_test_executable target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fno-pie)
  target_link_options(${target} PRIVATE -no-pie)
  if(KIVO_SANITIZE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    if(NOT KIVO_TESTS_OPTIMISED)
      target_compile_options(${target} PRIVATE -O0)
    endif()
  endif()
endfunction()

# clang's analysis of the lock annotations (support/thread_annotations.h) on a library of src/: a
# clang build, as CI's sanitizer build is, fails on a lock fault. The tests are not analysed, nor
# by scripts/thread-safety, which runs the same analysis compile-only.
function(kivo_lock_analysis target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()

# kivo_subsystem(NAME kivo_x DEPS ...): a static library of every *.cc in the calling folder except
# *_test.cc and *_bench.cc, plus (when tests are on) one GoogleTest executable NAME_test of all its
# *_test.cc files. TEST_DEPS are extra libraries the tests need (e.g. kivo_grpc_shared).
function(kivo_subsystem)
  cmake_parse_arguments(K "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cc$")
  if(srcs)
    add_library(${K_NAME} STATIC ${srcs})
    set(scope PUBLIC)
    set_target_properties(${K_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    kivo_lock_analysis(${K_NAME})
    # The sanitizer build compiles each library as one unity batch, as it does the tests: the
    # headers of the folder and the templates its files share are parsed, instantiated and
    # instrumented once (kivo_core: about a sixth less CPU time than in three batches, 1.2 GB at
    # the peak).
    if(KIVO_SANITIZE AND NOT KIVO_FUZZ)
      set_target_properties(${K_NAME} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    endif()
  else()
    add_library(${K_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${K_NAME} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${K_NAME} ${scope} ${K_DEPS})
  if(KIVO_BUILD_TESTS AND tests)
    add_executable(${K_NAME}_test ${tests})
    target_link_libraries(${K_NAME}_test PRIVATE ${K_NAME} ${K_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    kivo_test_executable(${K_NAME}_test)
    gtest_discover_tests(${K_NAME}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
