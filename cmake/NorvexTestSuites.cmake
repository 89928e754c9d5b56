# Read by ctest when it starts (TEST_INCLUDE_FILES): one CTest entry per
# GoogleTest suite of the executable NORVEX_TEST_EXE, named
# <NORVEX_TEST_PREFIX>.<Suite> and running --gtest_filter=<Suite>.*. The list
# of suites is asked of the executable (--gtest_list_tests) and kept in
# NORVEX_TEST_LIST until the executable changes. An executable that is missing
# or cannot list its tests gives one entry that fails, so that nothing is
# left out silently.

function(_norvex_suite_entry name)
    add_test(${name} ${ARGN})
    set_tests_properties(${name} PROPERTIES LABELS "${NORVEX_TEST_LABELS}" TIMEOUT 900
                         WORKING_DIRECTORY "${NORVEX_TEST_WORKDIR}")
    if(NORVEX_TEST_ENV)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${NORVEX_TEST_ENV}")
    endif()
    if(NORVEX_TEST_ENV_MOD)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${NORVEX_TEST_ENV_MOD}")
    endif()
    # Suites that run the program on a terminal share its console history
    # file (beside the program): one at a time.
    if(name MATCHES "\\.(EnbConsole|EnbConsoleCmds|EnbTables|PcapRec|StatusDisplay|EnbAssocConsole|M2Program|S72Console)$")
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK norvex_console_history)
    endif()
    # Suites whose program must keep up with the real clock (its split 7.2
    # uplink is answered on the system's time, and what arrives after its
    # slot is dropped): a processor besides the program's own, so that a
    # two-processor host does not run another test beside them. A run that
    # starts more tests than it has processors (scripts/test.sh) says how
    # many of its slots make two processors (NORVEX_TEST_RT_SLOTS).
    if(name MATCHES "\\.(S72Program|S72Console|NbS72Program)$")
        set(slots 2)
        if("$ENV{NORVEX_TEST_RT_SLOTS}" MATCHES "^[0-9]+$")
            set(slots $ENV{NORVEX_TEST_RT_SLOTS})
        endif()
        set_tests_properties(${name} PROPERTIES PROCESSORS ${slots})
    endif()
endfunction()

function(_norvex_suites)
    if(NOT EXISTS "${NORVEX_TEST_EXE}")
        _norvex_suite_entry("${NORVEX_TEST_PREFIX}.NOT_BUILT" "${NORVEX_TEST_EXE}")
        return()
    endif()
    if(NOT EXISTS "${NORVEX_TEST_LIST}" OR "${NORVEX_TEST_EXE}" IS_NEWER_THAN "${NORVEX_TEST_LIST}")
        execute_process(COMMAND "${NORVEX_TEST_EXE}" --gtest_list_tests
                        WORKING_DIRECTORY "${NORVEX_TEST_WORKDIR}"
                        OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
        if(NOT rc EQUAL 0)
            file(REMOVE "${NORVEX_TEST_LIST}")
            _norvex_suite_entry("${NORVEX_TEST_PREFIX}.LIST_FAILED" "${NORVEX_TEST_EXE}"
                                --gtest_list_tests)
            return()
        endif()
        # Suite lines start in the first column and end with '.', possibly
        # followed by "  # TypeParam = ..."; test lines are indented.
        string(REPLACE ";" "\\;" out "${out}")
        string(REPLACE "\n" ";" lines "${out}")
        set(suites)
        foreach(l IN LISTS lines)
            if(l MATCHES "^([A-Za-z_][A-Za-z0-9_]*(/[A-Za-z0-9_]+)*)\\.(  #.*)?$")
                list(APPEND suites "${CMAKE_MATCH_1}")
            endif()
        endforeach()
        list(REMOVE_DUPLICATES suites)
        string(REPLACE ";" "\n" text "${suites}")
        file(WRITE "${NORVEX_TEST_LIST}" "${text}\n")
    endif()
    file(STRINGS "${NORVEX_TEST_LIST}" suites)
    foreach(s IN LISTS suites)
        _norvex_suite_entry("${NORVEX_TEST_PREFIX}.${s}" "${NORVEX_TEST_EXE}"
                            "--gtest_filter=${s}.*")
    endforeach()
endfunction()

_norvex_suites()
