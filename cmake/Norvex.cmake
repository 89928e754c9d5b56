# Build helpers shared by every module.
#
# The base station ships as one program per processor variant in NORVEX_ISAS
# (norvex-sse4_1, norvex-avx2), but only the code whose speed depends on the
# variant is compiled per variant. A library declared with norvex_add_library()
# is one of:
#
#   per variant  (PER_ISA)  the modules with vector kernels (signal processing,
#                channel coding and PHY): one static library per variant,
#                <name>_<isa>, compiled with that variant's flags, its
#                dependencies resolved to the same variant;
#   mixed        (PER_ISA_DIRS <folders>)  the sources under the named folders
#                are kernels, built per variant as <name>_kernels_<isa>; the
#                rest of the module is built once as <name>;
#   built once   (the default)  everything else: one library <name>, compiled
#                with the flags of the first variant (the baseline every
#                program's processor has) and linked into every program;
#   portable     (ONCE)  one library <name> without any ISA flag: the runtime
#                library the launcher links, pure data tables.
#
# A library built once that uses a per-variant one links the variant of the
# program or test it ends up in: its link interface names
# <dep>_$<TARGET_PROPERTY:NORVEX_ISA>, the property every program, test and
# benchmark carries. Code built once must not test an ISA macro (it would see
# the baseline in every program), nor may any public header: the configure
# step stops with an error naming the file where one does.
#
# Tests follow their module: per-variant modules get one test executable per
# variant in NORVEX_TEST_ISAS, the others one executable built once (when
# NORVEX_TEST_ONCE is on). Program checks (PROGRAMS) are built once and run
# once per program variant in NORVEX_TEST_ISAS. Each GoogleTest suite is one
# CTest entry, found when ctest starts (see NorvexTestSuites.cmake).

set(NORVEX_ISAS "sse4_1;avx2" CACHE STRING "Processor variants of the base station to build")
set(NORVEX_TEST_ISAS "" CACHE STRING
    "Variants whose per-variant tests and program checks are built (empty: every one of NORVEX_ISAS)")
option(NORVEX_TEST_ONCE "Build the tests of the code that is built once" ON)
option(NORVEX_TEST_PROGRAMS "Build the program checks" ON)
set(NORVEX_TEST_PROGRAM_DIRS "" CACHE STRING
    "Programs of another build the program checks also run against: <isa>=<its bin folder>;...")
set(NORVEX_MODULES libcutils common razovi libltephy librohc radio l2 api network nas enb)
set(NORVEX_ISA_FLAGS_sse4_1 -msse4.1)
set(NORVEX_ISA_FLAGS_avx2 -mavx2 -mfma -mf16c -mpclmul)

foreach(isa ${NORVEX_ISAS})
    if(NOT DEFINED NORVEX_ISA_FLAGS_${isa})
        message(FATAL_ERROR "NORVEX_ISAS: unknown processor variant '${isa}' (known: sse4_1, avx2)")
    endif()
endforeach()
list(GET NORVEX_ISAS 0 NORVEX_BASE_ISA)
if(NORVEX_TEST_ISAS)
    set(NORVEX_TEST_ISA_LIST ${NORVEX_TEST_ISAS})
else()
    set(NORVEX_TEST_ISA_LIST ${NORVEX_ISAS})
endif()
foreach(isa ${NORVEX_TEST_ISA_LIST})
    if(NOT isa IN_LIST NORVEX_ISAS)
        message(FATAL_ERROR "NORVEX_TEST_ISAS: '${isa}' is not built (NORVEX_ISAS=${NORVEX_ISAS})")
    endif()
endforeach()
foreach(entry ${NORVEX_TEST_PROGRAM_DIRS})
    set(known OFF)
    if(entry MATCHES "^([a-z0-9_]+)=(/.+)$")
        if(DEFINED NORVEX_ISA_FLAGS_${CMAKE_MATCH_1})
            set(known ON)
        endif()
    endif()
    if(NOT known)
        message(FATAL_ERROR "NORVEX_TEST_PROGRAM_DIRS: '${entry}' is not <isa>=<absolute folder> "
                "(isa: sse4_1 or avx2)")
    endif()
endforeach()

# The variant of the target being linked (the baseline where it has none).
set(NORVEX_ISA_OF_CONSUMER
    "$<IF:$<BOOL:$<TARGET_PROPERTY:NORVEX_ISA>>,$<TARGET_PROPERTY:NORVEX_ISA>,${NORVEX_BASE_ISA}>")

# ISA macros that code built once, and every public header, must not test.
set(NORVEX_ISA_MACRO_REGEX
    "__(AVX|AVX2|AVX512[A-Z]*|SSE3|SSSE3|SSE4_1|SSE4_2|FMA|F16C|BMI|BMI2|PCLMUL|POPCNT)__")

add_library(norvex_warnings INTERFACE)
target_compile_options(norvex_warnings INTERFACE -Wall -Wextra -Wshadow)
if(NORVEX_WERROR)
    target_compile_options(norvex_warnings INTERFACE -Werror)
endif()

# Functions of the C library that the programs reach through libc_wrapper.so.
set(NORVEX_WRAPPED_SYMBOLS log exp expf pow powf log2 fcntl64 pthread_getaffinity_np)
set(NORVEX_WRAP_LINK_OPTIONS)
foreach(sym ${NORVEX_WRAPPED_SYMBOLS})
    list(APPEND NORVEX_WRAP_LINK_OPTIONS "LINKER:--wrap=${sym}")
endforeach()

# norvex_check_no_isa_macro(<what> files...): stops the configure step when
# one of the files tests an ISA macro.
function(norvex_check_no_isa_macro what)
    foreach(f ${ARGN})
        if(NOT f MATCHES "\\.(c|cc|cpp|h|hpp)$" OR NOT EXISTS ${f})
            continue()
        endif()
        file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif).*${NORVEX_ISA_MACRO_REGEX}")
        if(hits)
            list(GET hits 0 hit)
            message(FATAL_ERROR "${f} tests an ISA macro (${hit}) but is ${what}: it would see "
                    "the baseline variant in every program. Keep vector kernels in a module or "
                    "folder built per variant (norvex_add_library PER_ISA or PER_ISA_DIRS), "
                    "behind a function whose declaration does not depend on the variant.")
        endif()
    endforeach()
endfunction()

# Public headers of the module in the current folder: shared by every variant.
function(norvex_check_public_headers)
    get_property(done DIRECTORY PROPERTY NORVEX_HEADERS_CHECKED)
    if(done OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
        return()
    endif()
    set_property(DIRECTORY PROPERTY NORVEX_HEADERS_CHECKED ON)
    file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h
         ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
    norvex_check_no_isa_macro("a public header, shared by every variant" ${hdrs})
endfunction()

# norvex_resolve_deps(<out> <isa> deps...): maps each dependency to its
# variant for <isa> when one exists. With <isa> SELECT (code built once), a
# per-variant dependency becomes the variant of the consuming program.
function(norvex_resolve_deps out isa)
    if(isa STREQUAL "SELECT" OR isa STREQUAL "none")
        set(probe ${NORVEX_BASE_ISA})
        set(sel ${NORVEX_ISA_OF_CONSUMER})
    else()
        set(probe ${isa})
        set(sel ${isa})
    endif()
    set(res)
    foreach(d ${ARGN})
        if(TARGET ${d}_${probe})
            list(APPEND res ${d}_${sel})
        elseif(d IN_LIST NORVEX_MODULES AND NOT TARGET ${d})
            # A module without sources yet: nothing to link.
        else()
            list(APPEND res ${d})
        endif()
    endforeach()
    set(${out} ${res} PARENT_SCOPE)
endfunction()

# norvex_variants(<out> <name>): the targets that make up library <name>.
function(norvex_variants out name)
    set(res)
    if(TARGET ${name})
        list(APPEND res ${name})
    endif()
    foreach(isa ${NORVEX_ISAS})
        foreach(t ${name}_${isa} ${name}_kernels_${isa})
            if(TARGET ${t})
                list(APPEND res ${t})
            endif()
        endforeach()
    endforeach()
    set(${out} ${res} PARENT_SCOPE)
endfunction()

# One static library <t> of the current module, compiled for <isa> (its flags),
# "base" (the baseline flags, per-variant dependencies chosen by the consumer)
# or "none" (no ISA flag).
function(_norvex_static_library t isa lowopt)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${t} STATIC ${A_SOURCES})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_include_directories(${t} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
        target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
    if(isa STREQUAL "base")
        target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${NORVEX_BASE_ISA}})
        set_target_properties(${t} PROPERTIES NORVEX_ISA ${NORVEX_BASE_ISA})
        set(risa SELECT)
    elseif(isa STREQUAL "none")
        set(risa none)
    else()
        target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${isa}})
        set_target_properties(${t} PROPERTIES NORVEX_ISA ${isa})
        set(risa ${isa})
    endif()
    if(lowopt)
        target_compile_options(${t} PRIVATE -O1)
    endif()
    norvex_resolve_deps(pub ${risa} ${A_DEPS})
    norvex_resolve_deps(priv ${risa} ${A_PRIVATE_DEPS})
    target_link_libraries(${t} PUBLIC ${pub} PRIVATE ${priv} norvex_warnings)
endfunction()

# norvex_add_library(<name> [ONCE | PER_ISA | PER_ISA_DIRS folders...] [LOWOPT]
#                    SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   Public headers in <module>/include, private ones in <module>/src.
#   Without ONCE, PER_ISA or PER_ISA_DIRS the library is built once with the
#   baseline flags. PER_ISA_DIRS names folders of the module (such as
#   src/oran) whose sources, present and future, are kernels.
#   LOWOPT compiles at -O1 (large generated tables).
function(norvex_add_library name)
    cmake_parse_arguments(A "ONCE;PER_ISA;LOWOPT" "" "SOURCES;DEPS;PRIVATE_DEPS;PER_ISA_DIRS"
                          ${ARGN})
    if(NOT A_SOURCES)
        return()
    endif()
    norvex_check_public_headers()
    set(deps DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
    if(A_ONCE)
        set(kind portable)
        _norvex_static_library(${name} none "${A_LOWOPT}" SOURCES ${A_SOURCES} ${deps})
    elseif(A_PER_ISA)
        set(kind per_isa)
        foreach(isa ${NORVEX_ISAS})
            _norvex_static_library(${name}_${isa} ${isa} "${A_LOWOPT}" SOURCES ${A_SOURCES} ${deps})
        endforeach()
    else()
        set(kernels)
        set(rest)
        foreach(s ${A_SOURCES})
            get_filename_component(abs ${s} ABSOLUTE)
            set(is_kernel OFF)
            foreach(d ${A_PER_ISA_DIRS})
                get_filename_component(dabs ${d} ABSOLUTE)
                string(FIND "${abs}" "${dabs}/" at)
                if(at EQUAL 0)
                    set(is_kernel ON)
                endif()
            endforeach()
            if(is_kernel)
                list(APPEND kernels ${s})
            else()
                list(APPEND rest ${s})
            endif()
        endforeach()
        set(kernel_lib)
        if(kernels)
            set(kind mixed)
            foreach(isa ${NORVEX_ISAS})
                _norvex_static_library(${name}_kernels_${isa} ${isa} "${A_LOWOPT}"
                                       SOURCES ${kernels} ${deps})
            endforeach()
            set(kernel_lib ${name}_kernels)
        else()
            set(kind once)
        endif()
        if(rest)
            norvex_check_no_isa_macro("built once" ${rest})
            _norvex_static_library(${name} base "${A_LOWOPT}" SOURCES ${rest} DEPS ${A_DEPS}
                                   ${kernel_lib} PRIVATE_DEPS ${A_PRIVATE_DEPS})
        else()
            # Only kernels: <name> stands for the variant of its consumer.
            add_library(${name} INTERFACE)
            target_link_libraries(${name} INTERFACE ${name}_kernels_${NORVEX_ISA_OF_CONSUMER})
        endif()
    endif()
    set_property(GLOBAL PROPERTY NORVEX_KIND_${name} ${kind})
    set_property(GLOBAL PROPERTY NORVEX_KERNEL_DIRS_${name} ${A_PER_ISA_DIRS})
endfunction()

# norvex_add_program(<name> SOURCES ... DEPS ...): one executable per
# variant, <name>-<isa>, in build/bin, linked against libc_wrapper.so.
function(norvex_add_program name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    foreach(isa ${NORVEX_ISAS})
        set(t ${name}-${isa})
        add_executable(${t} ${A_SOURCES})
        target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${isa}})
        set_target_properties(${t} PROPERTIES NORVEX_ISA ${isa})
        norvex_resolve_deps(deps ${isa} ${A_DEPS})
        target_link_libraries(${t} PRIVATE ${deps} norvex_warnings)
        norvex_link_wrapper(${t})
    endforeach()
endfunction()

# norvex_link_wrapper(<target>): routes the wrapped C-library symbols of
# <target> through libc_wrapper.so, found through the run path $ORIGIN.
function(norvex_link_wrapper t)
    # The wrapper comes before the static libraries that call it on the link
    # line: without --no-as-needed the toolchain's default --as-needed drops it.
    target_link_options(${t} PRIVATE ${NORVEX_WRAP_LINK_OPTIONS} LINKER:--no-as-needed)
    target_link_libraries(${t} PRIVATE c_wrapper)
    set_target_properties(${t} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endfunction()

# norvex_register_gtest(<target> <prefix> <labels> [<isa> [<bin folder>]]): the
# CTest entries of a GoogleTest executable, one per test suite, named
# <prefix>.<Suite>, found when ctest starts. With <isa>, the entries carry
# NORVEX_TEST_ISA=<isa> (the program variant a program check runs); with
# <bin folder>, NORVEX_TEST_BIN_DIR=<bin folder> (where that program is, when
# another build made it).
function(norvex_register_gtest t prefix labels)
    set(isa "")
    set(bin "")
    if(ARGC GREATER 3)
        set(isa "${ARGV3}")
    endif()
    if(ARGC GREATER 4)
        set(bin "${ARGV4}")
    endif()
    set(env "")
    if(isa)
        list(APPEND env "NORVEX_TEST_ISA=${isa}")
    endif()
    if(bin)
        list(APPEND env "NORVEX_TEST_BIN_DIR=${bin}")
    endif()
    # Under ThreadSanitizer the tests and the programs they start read the
    # suppressions of tests/tsan.supp, after any TSAN_OPTIONS of the caller.
    set(envmod "")
    if(ENABLE_TSAN)
        set(envmod "TSAN_OPTIONS=string_append: suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
    endif()
    set(inc ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_suites.cmake)
    file(WRITE ${inc}
"set(NORVEX_TEST_EXE [==[${CMAKE_BINARY_DIR}/tests/${t}]==])
set(NORVEX_TEST_PREFIX [==[${prefix}]==])
set(NORVEX_TEST_LABELS [==[${labels}]==])
set(NORVEX_TEST_ENV [==[${env}]==])
set(NORVEX_TEST_ENV_MOD [==[${envmod}]==])
set(NORVEX_TEST_WORKDIR [==[${CMAKE_BINARY_DIR}/tests]==])
set(NORVEX_TEST_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${prefix}.suites]==])
include([==[${NORVEX_CMAKE_DIR}/NorvexTestSuites.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${inc})
    set_property(GLOBAL APPEND PROPERTY NORVEX_TEST_PREFIXES ${prefix})
endfunction()
set(NORVEX_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# One GoogleTest executable <t> (in build/tests) compiled for <isa>, "base" or
# "none", as norvex_add_test describes.
function(_norvex_test_executable t isa)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${t} ${A_SOURCES})
    if(isa STREQUAL "none")
        set(main norvex_test_main)
        set(risa none)
    elseif(isa STREQUAL "base")
        set(main norvex_test_main)
        set(risa SELECT)
        target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${NORVEX_BASE_ISA}})
        set_target_properties(${t} PROPERTIES NORVEX_ISA ${NORVEX_BASE_ISA})
    else()
        set(main norvex_test_main_${isa})
        set(risa ${isa})
        target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${isa}})
        set_target_properties(${t} PROPERTIES NORVEX_ISA ${isa})
    endif()
    # The code under test keeps its libraries' optimisation; the test code
    # itself (GoogleTest's macros, tables of cases) compiles at -O1, which
    # takes half the compiler time of -O3. Under the sanitizers the tests of
    # the code built once compile at -O0 (a third of the time of -O1 with
    # the instrumentation, every check kept); the per-variant tests keep -O1
    # for their scalar reference models.
    if((ENABLE_ASAN_UBSAN OR ENABLE_TSAN) AND NOT isa MATCHES "^(sse4_1|avx2)$")
        set(test_opt -O0)
    else()
        set(test_opt -O1)
    endif()
    target_compile_options(${t} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${test_opt}>)
    # The test code itself is built with AddressSanitizer only (its stack
    # arrays keep their red zones): UndefinedBehaviorSanitizer stays on the
    # code under test, the libraries and programs, where the operations it
    # checks are. It took 30 % of the compiler time of each test file.
    if(ENABLE_ASAN_UBSAN)
        target_compile_options(${t} PRIVATE -fno-sanitize=undefined)
    endif()
    norvex_resolve_deps(deps ${risa} ${A_DEPS})
    target_link_libraries(${t} PRIVATE ${deps} ${main} GTest::gtest GTest::gmock norvex_warnings)
    target_compile_definitions(${t} PRIVATE
        NORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        NORVEX_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared"
        NORVEX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        NORVEX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # GoogleTest and the standard headers every test file includes, parsed
    # once per executable instead of once per file (a cold build's largest
    # share is the test files). Off by default: the compiler cache does not
    # keep precompiled headers, and a warm cache is faster still.
    if(NORVEX_TEST_PCH)
        # C++ files only: some test executables also compile C sources.
        set(pch gtest/gtest.h gmock/gmock.h string vector functional memory map sstream
                fstream)
        list(TRANSFORM pch REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:<\\1$<ANGLE-R>>")
        target_precompile_headers(${t} PRIVATE ${pch})
        # GCC 12 inlines the precompiled std::string concatenation differently
        # and then reports out-of-bounds copies that do not exist
        # (-Warray-bounds, -Wstringop-overread and -Wstringop-overflow in
        # char_traits::copy); the code under test keeps these warnings.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            target_compile_options(${t} PRIVATE -Wno-array-bounds -Wno-stringop-overread
                                                -Wno-stringop-overflow)
        endif()
    endif()
endfunction()

# norvex_add_test(<name> [ONCE | BASE] [PROGRAMS] SOURCES ... DEPS ... [LABELS ...])
#   One GoogleTest executable per variant in NORVEX_TEST_ISAS, tests/<name>_<isa>
#   (its CTest entries <stem>.<isa>.<Suite>, <stem> being <name> less "_test",
#   labelled LABELS and <isa>); the AVX2 variant skips itself on a processor
#   without AVX2. ONCE: one executable tests/<name> without ISA flags; BASE:
#   one built with the baseline flags (entries <stem>.<Suite>, label "once").
#   PROGRAMS (with ONCE or BASE): a check of the programs, built whatever
#   NORVEX_TEST_ONCE says (unless NORVEX_TEST_PROGRAMS is off) and run once
#   per variant in NORVEX_TEST_ISAS (entries <stem>.<isa>.<Suite>,
#   NORVEX_TEST_ISA=<isa> in their environment), and once per program of
#   another build named in NORVEX_TEST_PROGRAM_DIRS (<isa>=<bin folder>:
#   entries <stem>.<isa>.<Suite>, or <stem>.<isa>_other.<Suite> when this build
#   has that variant too, labelled "other_build", NORVEX_TEST_BIN_DIR=<bin
#   folder> in their environment). So one sanitized build of the checks also
#   runs the release programs.
function(norvex_add_test name)
    cmake_parse_arguments(A "ONCE;BASE;PROGRAMS" "" "SOURCES;DEPS;LABELS" ${ARGN})
    string(REGEX REPLACE "_test$" "" stem ${name})
    set(src SOURCES ${A_SOURCES} DEPS ${A_DEPS})
    if(A_ONCE OR A_BASE)
        if(NOT A_PROGRAMS AND NOT NORVEX_TEST_ONCE)
            return()
        endif()
        if(A_PROGRAMS AND NOT NORVEX_TEST_PROGRAMS)
            return()
        endif()
        if(A_ONCE)
            set(isa none)
        else()
            set(isa base)
        endif()
        _norvex_test_executable(${name} ${isa} ${src})
        if(A_PROGRAMS)
            foreach(pisa ${NORVEX_TEST_ISA_LIST})
                norvex_register_gtest(${name} ${stem}.${pisa} "${A_LABELS};program;${pisa}" ${pisa})
            endforeach()
            foreach(entry ${NORVEX_TEST_PROGRAM_DIRS})
                string(REGEX MATCH "^([a-z0-9_]+)=(.+)$" unused "${entry}")
                set(pisa ${CMAKE_MATCH_1})
                set(pdir ${CMAKE_MATCH_2})
                set(pre ${stem}.${pisa})
                if(pisa IN_LIST NORVEX_TEST_ISA_LIST)
                    set(pre ${stem}.${pisa}_other)
                endif()
                norvex_register_gtest(${name} ${pre} "${A_LABELS};program;${pisa};other_build"
                                      ${pisa} ${pdir})
            endforeach()
        else()
            norvex_register_gtest(${name} ${stem} "${A_LABELS};once")
        endif()
    else()
        foreach(isa ${NORVEX_TEST_ISA_LIST})
            _norvex_test_executable(${name}_${isa} ${isa} ${src})
            norvex_register_gtest(${name}_${isa} ${stem}.${isa} "${A_LABELS};${isa}")
        endforeach()
    endif()
endfunction()

# norvex_add_bench(<area> SOURCES ... DEPS ...): build/bin/bench_<area>,
# linked against the widest variant that is built.
function(norvex_add_bench area)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    list(GET NORVEX_ISAS -1 isa)
    set(t bench_${area})
    add_executable(${t} ${A_SOURCES})
    target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${isa}})
    set_target_properties(${t} PROPERTIES NORVEX_ISA ${isa})
    norvex_resolve_deps(deps ${isa} ${A_DEPS})
    target_link_libraries(${t} PRIVATE ${deps} benchmark::benchmark benchmark::benchmark_main
                                       norvex_warnings)
endfunction()

# norvex_glob_sources(<out> <dir>): every C and C++ source under <dir>.
function(norvex_glob_sources out dir)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# norvex_add_module_tests(<module> [ONCE] [PROGRAMS] DEPS ...): the test
# executables of a module from every *_test.cpp under tests/<module>/, built
# as the module is: per variant for a per-variant module; once for a module
# built once (with the baseline flags; ONCE: without ISA flags). For a mixed
# module the tests of its kernel folders (tests/<module>/<folder>/... or
# tests/<module>/<folder>_*_test.cpp, <folder> being the last part of a
# PER_ISA_DIRS folder) build per variant as <module>_kernels_test_<isa>, the
# rest once. Labelled <module>.
function(norvex_add_module_tests module)
    cmake_parse_arguments(A "ONCE;PROGRAMS" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(NOT srcs)
        return()
    endif()
    get_property(kind GLOBAL PROPERTY NORVEX_KIND_${module})
    set(prog)
    if(A_PROGRAMS)
        set(prog PROGRAMS)
    endif()
    if(A_ONCE)
        norvex_add_test(${module}_test ONCE ${prog} SOURCES ${srcs} DEPS ${A_DEPS} LABELS ${module})
    elseif(kind STREQUAL "per_isa")
        norvex_add_test(${module}_test SOURCES ${srcs} DEPS ${A_DEPS} LABELS ${module})
    elseif(kind STREQUAL "mixed")
        get_property(dirs GLOBAL PROPERTY NORVEX_KERNEL_DIRS_${module})
        set(ksrcs)
        set(rest)
        foreach(s ${srcs})
            file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${s})
            set(is_kernel OFF)
            foreach(d ${dirs})
                get_filename_component(leaf ${d} NAME)
                if(rel MATCHES "^${leaf}/" OR rel MATCHES "^${leaf}_[^/]*_test\\.cpp$")
                    set(is_kernel ON)
                endif()
            endforeach()
            if(is_kernel)
                list(APPEND ksrcs ${s})
            else()
                list(APPEND rest ${s})
            endif()
        endforeach()
        if(ksrcs)
            norvex_add_test(${module}_kernels_test SOURCES ${ksrcs} DEPS ${A_DEPS}
                            LABELS ${module})
        endif()
        if(rest)
            norvex_check_no_isa_macro("a test built once" ${rest})
            norvex_add_test(${module}_test BASE ${prog} SOURCES ${rest} DEPS ${A_DEPS}
                            LABELS ${module})
        endif()
    else()
        norvex_check_no_isa_macro("a test built once" ${srcs})
        norvex_add_test(${module}_test BASE ${prog} SOURCES ${srcs} DEPS ${A_DEPS}
                        LABELS ${module})
    endif()
endfunction()

# norvex_test_targets(<out> <name>): the executables norvex_add_test(<name>)
# made in this configuration (none when its kind of test is not built).
function(norvex_test_targets out name)
    set(res)
    foreach(t ${name} ${name}_${NORVEX_BASE_ISA})
        if(TARGET ${t})
            list(APPEND res ${t})
        endif()
    endforeach()
    foreach(isa ${NORVEX_ISAS})
        if(TARGET ${name}_${isa} AND NOT ${name}_${isa} IN_LIST res)
            list(APPEND res ${name}_${isa})
        endif()
    endforeach()
    set(${out} ${res} PARENT_SCOPE)
endfunction()
