# Run by ctest as it starts: lists a test program's suites, again only when the program is
# newer than the last listing, and adds one test per suite, named after it. A suite runs in
# one process, so a program's start (seconds under the sanitizers, for the largest) is paid
# once per suite rather than once per case.
#
# Set by the file that includes this one: ZORV_SUITE_PROGRAM, ZORV_SUITE_LIST (where the
# listing's tests are kept) and ZORV_SUITE_DIRECTORY (where the tests run).
if(NOT EXISTS "${ZORV_SUITE_LIST}" OR "${ZORV_SUITE_PROGRAM}" IS_NEWER_THAN "${ZORV_SUITE_LIST}")
  execute_process(COMMAND "${ZORV_SUITE_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${ZORV_SUITE_DIRECTORY}"
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                  TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ZORV_SUITE_PROGRAM} could not list its tests (${status}):\n${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  # Suites that flood the machine with another user's connections, or that time how soon a
  # daemon answers, take turns: on two cores under the sanitizers one's crowd starves the
  # other's daemon past its bounds. Every other suite still runs beside them.
  set(crowded DaemonAgainstNobodyTest DaemonEndToEndTest BlockPageServer
      OwnThreadOrQueue/XpcListenerTest)
  set(tests "")
  foreach(line IN LISTS lines)
    # A suite's line starts in the first column: "Name." or "Prefix/Name.", then perhaps a
    # comment; its cases follow, indented.
    if(line MATCHES "^([^ #][^ ]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND tests
        "add_test([==[${suite}]==] [==[${ZORV_SUITE_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite}]==] PROPERTIES SKIP_RETURN_CODE 77"
        " WORKING_DIRECTORY [==[${ZORV_SUITE_DIRECTORY}]==])\n")
      list(FIND crowded "${suite}" crowd)
      if(NOT crowd EQUAL -1)
        string(APPEND tests
          "set_tests_properties([==[${suite}]==] PROPERTIES RESOURCE_LOCK crowd)\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${ZORV_SUITE_LIST}" "${tests}")
endif()
include("${ZORV_SUITE_LIST}")
