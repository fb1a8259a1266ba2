# Run by ctest before the tests (see kelvo_discover_tests in Kelvo.cmake):
# lists a GoogleTest program's tests and registers them in groups, one
# process per group instead of one per test.
#
# Starting and ending a sanitized test program costs a third of a second of
# CPU or more (registering the instrumented globals, the leak check at exit),
# which over a thousand tests was minutes of every CI run. A group is the
# tests of one suite, which share a fixture, at most KELVO_GROUP_SIZE of them
# so that the longest groups still spread over the cores. A failing group's
# output names the failing tests; run one alone with the program's
# --gtest_filter.
#
# Variables: TEST_PROGRAM, TEST_FILTER (GoogleTest filter, may be empty),
# TEST_DIR (working directory), TEST_LABELS, TEST_TIMEOUT (seconds per test),
# OUT (the ctest file to write).

set(KELVO_GROUP_SIZE 8)

function(kelvo_write_test_groups)
  set(filter_arg "")
  if(TEST_FILTER)
    set(filter_arg "--gtest_filter=${TEST_FILTER}")
  endif()
  execute_process(
    COMMAND "${TEST_PROGRAM}" --gtest_list_tests ${filter_arg}
    WORKING_DIRECTORY "${TEST_DIR}"
    TIMEOUT 60
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the tests of ${TEST_PROGRAM} (${rc}):\n${listing}${listing_err}")
  endif()

  get_filename_component(program "${TEST_PROGRAM}" NAME)
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    # "Suite.", "Prefix/Suite/0.  # TypeParam = ..." or "  Test  # GetParam() = ..."
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${suite}" key)
      list(APPEND suites "${suite}")
      set(tests_${key} "")
    elseif(line MATCHES "^  ([^ ]+)$" AND suite)
      set(test "${CMAKE_MATCH_1}")
      if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
        list(APPEND tests_${key} "${suite}.${test}")
      endif()
    endif()
  endforeach()

  # A filter that selects nothing would drop its tests without a word (a
  # thread build that compiles only some of a program's sources).
  if(TEST_FILTER AND NOT suites)
    message(FATAL_ERROR "the filter ${TEST_FILTER} selects no test of ${TEST_PROGRAM}")
  endif()

  set(script "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(LENGTH tests_${key} n)
    if(n EQUAL 0)
      continue()
    endif()
    # Even groups: 9 tests become 5 and 4, not 8 and 1.
    math(EXPR groups "(${n} + ${KELVO_GROUP_SIZE} - 1) / ${KELVO_GROUP_SIZE}")
    math(EXPR per "(${n} + ${groups} - 1) / ${groups}")
    set(first 0)
    set(part 1)
    while(first LESS n)
      list(SUBLIST tests_${key} ${first} ${per} members)
      list(LENGTH members count)
      list(JOIN members ":" names)
      set(name "${program}:${suite}")
      if(groups GREATER 1)
        string(APPEND name ":${part}")
      endif()
      # A hung test still ends its group, after the time its tests had alone.
      # The longest groups by that measure start first, so that no long one
      # is left running alone at the end. Every group requires the fixture
      # whose clean-up looks, once the groups have run, for processes the
      # tests left running (tools/kelvo-sim/CMakeLists.txt). It knows them
      # by KELVO_TEST_RUN, ctest's process ID, which the group's program gets
      # from a shell that ctest starts and that becomes the program: every
      # process a test starts inherits it, and a check finds only its own
      # run's among the runs of the host.
      math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
      string(APPEND script
        "add_test([==[${name}]==] /bin/sh -c [==[export KELVO_TEST_RUN=$PPID; exec \"$0\" \"$@\"]==]"
        " [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${names}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_DIR}]==]"
        " LABELS [==[${TEST_LABELS}]==] TIMEOUT ${timeout} COST ${timeout}"
        " FIXTURES_REQUIRED kelvo_machines)\n")
      math(EXPR first "${first} + ${per}")
      math(EXPR part "${part} + 1")
    endwhile()
  endforeach()
  file(WRITE "${OUT}" "${script}")
endfunction()
