# Project-wide compile settings and the one helper that turns a package folder
# into a library target (and its tests into a test executable).

# GCC 12 reports false maybe-uninitialized warnings inside std::variant when optimising.
set(KELVO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-maybe-uninitialized)
# GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string when
# texts are chained with operator+; only optimised builds.
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  list(APPEND KELVO_WARNINGS -Wno-restrict)
endif()

if(KELVO_SANITIZE STREQUAL "address")
  set(KELVO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(KELVO_SANITIZE STREQUAL "thread")
  set(KELVO_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(KELVO_SAN_FLAGS "")
endif()
add_compile_options(${KELVO_SAN_FLAGS})
# The undefined-behaviour checks leave a small static record per check, and
# GCC's address checker guards every static object with red zones that a
# program registers when it starts: over 200,000 of them in a program of the
# simulated machine, 95 % of all its registered objects, a third of the CPU
# time of every start (and a test run starts sanitized programs some two
# thousand times). The guard of static objects is off; heap, stack and
# use-after-free checks stay on (see docs/decisions.md, "Build").
if(KELVO_SANITIZE STREQUAL "address")
  add_compile_options(--param=asan-globals=0)
  # Our code asks KELVO_ASAN, not the compiler's macro, whether the program
  # runs under the address checker: the test programs' own sources are
  # compiled without it (see kelvo_finish_targets), yet run under it.
  add_compile_definitions(KELVO_ASAN=1)
endif()
# The message library's headers give one of its classes two more members
# when they see the race checker's macro, while the installed library was
# built without them: any message with a map field then crashes when
# reflection touches it. Our sources see the layout the library has; the
# standard library keeps its race-checker annotations (its own switch), and
# our code asks KELVO_TSAN.
if(KELVO_SANITIZE STREQUAL "thread")
  add_compile_options(-U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1 -DKELVO_TSAN=1)
endif()
# Frame pointers everywhere (the sanitizer flags already ask for them):
# errors capture their stack by walking them, which keeps making an error
# cheap (see common/errs/stack_posix.cpp).
if(NOT KELVO_SAN_FLAGS)
  add_compile_options(-fno-omit-frame-pointer)
endif()
add_link_options(${KELVO_SAN_FLAGS})
# LLVM's linker links our programs in a third of the time GNU ld takes; a
# test build links some hundred of them (scripts/deps.sh installs it).
if(NOT WIN32)
  find_program(KELVO_LLD ld.lld)
  if(KELVO_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# Debug information: function names and line tables (-g1) in every build,
# nothing more. That is all that our stack texts and the sanitizers' reports
# read. A running program reads it too, a compilation unit at a time, to
# name the frames of its stack texts (see docs/decisions.md, "Errors: cost
# and stacks"); with the descriptions of types and local variables (-g)
# each unit is several times larger to read. -g1 also costs a quarter less
# compile time and half the object size.
if(KELVO_SANITIZE STREQUAL "address" OR KELVO_SANITIZE STREQUAL "thread")
  set(KELVO_TEST_BUILD ON)
  # -Og: the optimisations that keep the code close to its source, which
  # cost a third less compile time than -O1 and leave the code under test
  # nearly as fast.
  add_compile_options(-Og -g1)
  # Each target's sources are compiled in batches, one translation unit per
  # batch: most of our sources are small beside the headers they include
  # (the standard library, fmt, errors, contexts), which a batch parses once.
  # This halves the compile time of a library; test programs gain less (few
  # have more than three sources). It asks of
  # the code that file-local names do not collide within a target (see
  # docs/decisions.md, "Build"); the plain build compiles file by file, so it
  # still finds a source that leans on another's includes.
  # KELVO_UNITY=OFF compiles file by file: a work tree of its own then
  # shares the compiler cache with the others (a batch file names its
  # sources by their absolute paths).
  if(NOT DEFINED KELVO_UNITY OR KELVO_UNITY)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
  endif()
  # Within a batch every source but the batch file counts as a header, so a
  # class of ours with a member of a file-local type would be reported as an
  # ODR hazard; the plain build keeps the warning for real headers.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
else()
  set(KELVO_TEST_BUILD OFF)
  add_compile_options(-g1)
endif()

# Stack texts are named by the programs' own DWARF reader
# (common/errs/dwarf.cpp), which needs no library. The tests and benchmarks
# of it compare its names with libbacktrace's (the compiler's own copy),
# which no program links.
if(NOT WIN32)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE KELVO_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

add_custom_target(kelvo_tsan_tests)

# Registers the tests of a GoogleTest program with ctest, listed when ctest
# starts and run in groups of a suite's tests (cmake/KelvoTestGroups.cmake
# says why).
#   kelvo_discover_tests(target [TEST_FILTER filter] [LABELS label] [TIMEOUT seconds-per-test])
# A program may be registered more than once with different filters.
set(KELVO_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KelvoTestGroups.cmake)
function(kelvo_discover_tests target)
  cmake_parse_arguments(D "" "TEST_FILTER;LABELS;TIMEOUT" "" ${ARGN})
  if(NOT D_LABELS)
    set(D_LABELS unit)
  endif()
  if(NOT D_TIMEOUT)
    set(D_TIMEOUT 120)
  endif()
  get_property(n TARGET ${target} PROPERTY KELVO_TEST_REGISTRATIONS)
  math(EXPR n "0${n} + 1")
  set_property(TARGET ${target} PROPERTY KELVO_TEST_REGISTRATIONS ${n})

  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups${n}")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"set(TEST_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(TEST_FILTER [==[${D_TEST_FILTER}]==])
set(TEST_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TEST_LABELS [==[${D_LABELS}]==])
set(TEST_TIMEOUT ${D_TIMEOUT})
set(OUT [==[${base}.cmake]==])
if(NOT EXISTS \"\${TEST_PROGRAM}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
else()
  if(NOT EXISTS \"\${OUT}\" OR
     \"\${TEST_PROGRAM}\" IS_NEWER_THAN \"\${OUT}\" OR
     \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${OUT}\" OR
     [==[${KELVO_TEST_GROUPS_SCRIPT}]==] IS_NEWER_THAN \"\${OUT}\")
    include([==[${KELVO_TEST_GROUPS_SCRIPT}]==])
    kelvo_write_test_groups()
  endif()
  include(\"\${OUT}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# Registers a test program whose tests also run in the ThreadSanitizer build.
# The address build runs every test; the thread build, when a GoogleTest
# filter is given, only those whose point is concurrency: the rest would
# cost minutes of every run and find nothing a thread checker is for.
function(kelvo_tsan_discover test_target filter)
  add_dependencies(kelvo_tsan_tests ${test_target})
  set(only "")
  if(filter AND KELVO_SANITIZE STREQUAL "thread")
    set(only TEST_FILTER ${filter})
  endif()
  kelvo_discover_tests(${test_target} ${only} LABELS tsan)
endfunction()

# kelvo_package(
#   SOURCES  portable sources
#   PLATFORM base names with a <base>_posix.cpp and a <base>_windows.cpp
#   DEPS     other kelvo targets and libraries
#   TESTS    test sources (GoogleTest)
#   TSAN     also run the tests in the ThreadSanitizer build
#   TSAN_FILTER  with TSAN: only these tests (GoogleTest filter patterns,
#            one or more), where concurrency is the point of a few of the
#            package's tests
#   TSAN_TESTS   with TSAN_FILTER: the test sources that hold the filter's
#            tests; the thread build compiles only these (the rest would be
#            compiled for tests it never runs)
# )
# The target is named after the folder: common/errs -> common_errs.
function(kelvo_package)
  cmake_parse_arguments(P "TSAN;INTERFACE" "" "SOURCES;PLATFORM;DEPS;TESTS;TSAN_FILTER;TSAN_TESTS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" target ${rel})

  set(srcs ${P_SOURCES})
  foreach(base IN LISTS P_PLATFORM)
    if(WIN32)
      list(APPEND srcs ${base}_windows.cpp)
    else()
      list(APPEND srcs ${base}_posix.cpp)
    endif()
  endforeach()

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${KELVO_WARNINGS})
    target_link_libraries(${target} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS} Threads::Threads)
  endif()

  if(P_TESTS AND BUILD_TESTING)
    set(test_srcs ${P_TESTS})
    if(P_TSAN_TESTS AND KELVO_SANITIZE STREQUAL "thread")
      set(test_srcs ${P_TSAN_TESTS})
    endif()
    add_executable(${target}_test ${test_srcs})
    target_compile_options(${target}_test PRIVATE ${KELVO_WARNINGS})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest_main GTest::gmock)
    if(P_TSAN)
      list(JOIN P_TSAN_FILTER ":" tsan_filter)
      kelvo_tsan_discover(${target}_test "${tsan_filter}")
    else()
      kelvo_discover_tests(${target}_test)
    endif()
  endif()
endfunction()

# The heaviest sources to compile are the test programs' own (test macros,
# matchers, lambdas) and the generated message code, and they are the
# lightest to run: in the test builds both are compiled without optimisation,
# which halves their compile time; the code under test keeps -Og. Applied once
# every target exists, so that test programs made outside kelvo_package get it
# too (see docs/decisions.md, "Build time").
function(kelvo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kelvo_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kelvo_finish_targets)
  if(NOT KELVO_TEST_BUILD)
    return()
  endif()
  kelvo_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(test_program OFF)
    if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::")
      set(test_program ON)
    endif()
    if(test_program OR t STREQUAL "common_api_pb")
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0>)
    endif()
    # The checks are for the code under test. In a test program's own
    # sources (assertions, fixtures, lambdas) the undefined-behaviour checks
    # cost a third of the compile time and the address checks a fifth, and
    # neither finds what the tests are about: the program still runs under
    # the address checker, so every heap block, the test's too, keeps its
    # red zones and quarantine, and the code under test checks each access
    # it makes. What goes is the check of the test's own accesses and the
    # red zones of its stack buffers.
    # The simulated machine (platform/) and the test peers and probes
    # (tools/) stand in for Windows and the outside services: a third of
    # their compile time went to checking their own arithmetic, which they
    # now skip. Their address checks stay on: the agent hands its buffers
    # to the simulated Windows calls, which must not write past them.
    get_target_property(dir ${t} SOURCE_DIR)
    set(stand_in OFF)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND
       dir MATCHES "^${PROJECT_SOURCE_DIR}/(platform|tools)(/|$)")
      set(stand_in ON)
    endif()
    if(test_program AND KELVO_SANITIZE STREQUAL "address")
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=address,undefined>)
    elseif(stand_in AND KELVO_SANITIZE STREQUAL "address")
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=undefined>)
    endif()
    # Test builds start their programs some two thousand times a run; as
    # position-independent executables each start applied a million and more
    # relocations of the sanitizers' metadata first. Fixed addresses are
    # fine for programs that only ever run under test; plain builds keep
    # theirs position-independent.
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${t} PRIVATE -no-pie)
    endif()
  endforeach()
endfunction()

# clang's libFuzzer runtime (KELVO_LIBFUZZER), where it is installed. The
# installed clang cannot compile std::expected with this standard library,
# so fuzz targets are compiled with our compiler (GCC's coverage hooks,
# common/disk/fuzz/coverage.cpp) and linked against clang's runtime.
find_program(KELVO_CLANGXX NAMES clang++ clang++-14)
if(KELVO_CLANGXX AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${KELVO_CLANGXX} -print-resource-dir OUTPUT_VARIABLE clang_resource
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_file(KELVO_LIBFUZZER libclang_rt.fuzzer-x86_64.a PATHS ${clang_resource}/lib/linux NO_DEFAULT_PATH)
endif()
# The runtime alone (package libclang-rt-14-dev, which the dependency script
# installs) is enough: the targets are compiled with GCC.
if(NOT KELVO_LIBFUZZER AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  file(GLOB libfuzzer_found /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  if(libfuzzer_found)
    list(GET libfuzzer_found 0 libfuzzer_found)
    set(KELVO_LIBFUZZER ${libfuzzer_found} CACHE FILEPATH "clang's libFuzzer runtime" FORCE)
  endif()
endif()

# A libFuzzer target built with clang's runtime outside the project's own
# flags: SOURCES are instrumented for coverage, BASE (the foundation they
# call, if any) is not; a change to any of HEADERS rebuilds it. LIBS are link
# arguments. ALL puts it in the default build.
function(kelvo_libfuzzer_target target)
  cmake_parse_arguments(F "ALL" "OUTPUT;COMMENT" "SOURCES;BASE;HEADERS;LIBS" ${ARGN})
  get_filename_component(dir ${F_OUTPUT} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  set(objects "")
  set(base_step "")
  foreach(src ${F_BASE})
    get_filename_component(stem ${src} NAME_WE)
    list(APPEND objects ${stem}.o)
  endforeach()
  set(coverage ${PROJECT_SOURCE_DIR}/common/disk/fuzz/coverage.cpp)
  # Line tables only (-g1), as in the test builds: a crash report names its
  # functions and lines, and the instrumented parser compiles in 40 % less
  # time than with the full description of types and variables.
  set(cxx ${CMAKE_CXX_COMPILER} -std=c++23 -g1 -O1 -fsanitize=address,undefined -I${PROJECT_SOURCE_DIR})
  # The foundation only runs when an input fails to parse: unoptimised, with
  # line tables only, it compiles in a third of the time (the DWARF reader
  # among it) and a fuzzing run takes a few seconds longer.
  set(base_cxx ${CMAKE_CXX_COMPILER} -std=c++23 -g1 -O0 -fsanitize=address,undefined -I${PROJECT_SOURCE_DIR})
  if(F_BASE)
    set(base_step COMMAND ${base_cxx} -c ${F_BASE})
  endif()
  add_custom_command(
    OUTPUT ${F_OUTPUT}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -g1 -O1 -c ${coverage} -o coverage.o
    ${base_step}
    COMMAND ${cxx} -fsanitize-coverage=trace-pc,trace-cmp ${F_SOURCES} ${objects} coverage.o
            -Wl,--allow-multiple-definition ${KELVO_LIBFUZZER} ${F_LIBS} -o ${F_OUTPUT}
    WORKING_DIRECTORY ${dir}
    DEPENDS ${F_SOURCES} ${F_BASE} ${F_HEADERS} ${coverage}
    COMMENT "${F_COMMENT}"
    VERBATIM)
  if(F_ALL)
    add_custom_target(${target} ALL DEPENDS ${F_OUTPUT})
  else()
    add_custom_target(${target} DEPENDS ${F_OUTPUT})
  endif()
endfunction()
