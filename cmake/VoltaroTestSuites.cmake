# Lists a test program's suites and writes one ctest test per suite, run as
# `<program> --gtest_filter=<Suite>.*`. Run after each link of the program:
#   cmake -DPROGRAM=<file> -DNAME=<program> -DOUTPUT=<file> -DBINARY_DIR=<dir> -P VoltaroTestSuites.cmake
# One process per suite rather than per test: each process of a sanitized program (and of an
# interface test, its QApplication) costs a start of its own, which over a thousand tests was
# most of the run on a small machine. A suite still runs apart from every other suite.

cmake_minimum_required(VERSION 3.25)

execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env QT_QPA_PLATFORM=offscreen "${PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status
    TIMEOUT 60)
if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# A suite line starts in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ..."); its
# tests follow indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
        list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(script "")
foreach(suite IN LISTS suites)
    set(name "${NAME}:${suite}")
    string(APPEND script
        "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES\n"
        "    ENVIRONMENT [==[VOLTARO_TEST_BINARY_DIR=${BINARY_DIR}]==]\n"
        "    ENVIRONMENT_MODIFICATION [==[QT_QPA_PLATFORM=set:offscreen]==])\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
