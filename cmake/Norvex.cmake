# Build helpers shared by every module.
#
# The base station is built once per processor variant in NORVEX_ISAS. A
# library declared with norvex_add_library() becomes one static library per
# variant, <name>_<isa>, compiled with that variant's flags; its dependencies
# are resolved to the same variant. Libraries that hold no ISA-dependent code
# (the runtime library shared with the launcher, pure data tables) are built
# once with ONCE and carry no ISA flag.

set(NORVEX_ISAS "sse4_1;avx2" CACHE STRING "Processor variants of the base station to build")
set(NORVEX_MODULES libcutils common razovi libltephy librohc radio l2 api network nas enb)
set(NORVEX_ISA_FLAGS_sse4_1 -msse4.1)
set(NORVEX_ISA_FLAGS_avx2 -mavx2 -mfma -mf16c -mpclmul)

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

# norvex_resolve_deps(<out> <isa> deps...): maps each dependency to its
# variant for <isa> when one exists.
function(norvex_resolve_deps out isa)
    set(res)
    foreach(d ${ARGN})
        if(TARGET ${d}_${isa})
            list(APPEND res ${d}_${isa})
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
    if(TARGET ${name})
        set(${out} ${name} PARENT_SCOPE)
    else()
        set(res)
        foreach(isa ${NORVEX_ISAS})
            list(APPEND res ${name}_${isa})
        endforeach()
        set(${out} ${res} PARENT_SCOPE)
    endif()
endfunction()

# norvex_add_library(<name> [ONCE] [LOWOPT] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   Public headers in <module>/include, private ones in <module>/src.
#   LOWOPT compiles at -O1 (large generated tables).
function(norvex_add_library name)
    cmake_parse_arguments(A "ONCE;LOWOPT" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    if(NOT A_SOURCES)
        return()
    endif()
    if(A_ONCE)
        set(targets ${name})
        set(isas none)
    else()
        set(targets)
        set(isas ${NORVEX_ISAS})
    endif()
    foreach(isa ${isas})
        if(A_ONCE)
            set(t ${name})
        else()
            set(t ${name}_${isa})
        endif()
        add_library(${t} STATIC ${A_SOURCES})
        set(inc)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
            target_include_directories(${t} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
        endif()
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
            target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
        endif()
        if(NOT A_ONCE)
            target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${isa}})
        endif()
        if(A_LOWOPT)
            target_compile_options(${t} PRIVATE -O1)
        endif()
        norvex_resolve_deps(pub ${isa} ${A_DEPS})
        norvex_resolve_deps(priv ${isa} ${A_PRIVATE_DEPS})
        target_link_libraries(${t} PUBLIC ${pub} PRIVATE ${priv} norvex_warnings)
    endforeach()
endfunction()

# norvex_add_program(<name> SOURCES ... DEPS ...): one executable per
# variant, <name>-<isa>, in build/bin, linked against libc_wrapper.so.
function(norvex_add_program name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    foreach(isa ${NORVEX_ISAS})
        set(t ${name}-${isa})
        add_executable(${t} ${A_SOURCES})
        target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${isa}})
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

# norvex_add_test(<name> [ONCE] SOURCES ... DEPS ... [LABELS ...])
#   One GoogleTest executable per variant (tests/<name>_<isa>) and one CTest
#   test each. The AVX2 variant skips itself on a processor without AVX2.
function(norvex_add_test name)
    cmake_parse_arguments(A "ONCE" "" "SOURCES;DEPS;LABELS" ${ARGN})
    if(A_ONCE)
        set(isas none)
    else()
        set(isas ${NORVEX_ISAS})
    endif()
    foreach(isa ${isas})
        if(A_ONCE)
            set(t ${name})
            set(main norvex_test_main)
        else()
            set(t ${name}_${isa})
            set(main norvex_test_main_${isa})
        endif()
        add_executable(${t} ${A_SOURCES})
        if(NOT A_ONCE)
            target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${isa}})
        endif()
        norvex_resolve_deps(deps ${isa} ${A_DEPS})
        target_link_libraries(${t} PRIVATE ${deps} ${main} GTest::gtest GTest::gmock
                                           norvex_warnings)
        target_compile_definitions(${t} PRIVATE
            NORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
            NORVEX_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared"
            NORVEX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
            NORVEX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
        set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        if(A_ONCE)
            add_test(NAME ${name} COMMAND ${t})
            set(tn ${name})
        else()
            add_test(NAME ${name}.${isa} COMMAND ${t})
            set(tn ${name}.${isa})
        endif()
        set_tests_properties(${tn} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 900
                             WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    endforeach()
endfunction()

# norvex_add_bench(<area> SOURCES ... DEPS ...): build/bin/bench_<area>,
# linked against the widest variant that is built.
function(norvex_add_bench area)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    list(GET NORVEX_ISAS -1 isa)
    set(t bench_${area})
    add_executable(${t} ${A_SOURCES})
    target_compile_options(${t} PRIVATE ${NORVEX_ISA_FLAGS_${isa}})
    norvex_resolve_deps(deps ${isa} ${A_DEPS})
    target_link_libraries(${t} PRIVATE ${deps} benchmark::benchmark benchmark::benchmark_main
                                       norvex_warnings)
endfunction()

# norvex_glob_sources(<out> <dir>): every C and C++ source under <dir>.
function(norvex_glob_sources out dir)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# norvex_add_module_tests(<module> [ONCE] DEPS ...): one test executable per
# module (per variant) from every *_test.cpp under tests/<module>/.
function(norvex_add_module_tests module)
    cmake_parse_arguments(A "ONCE" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(NOT srcs)
        return()
    endif()
    if(A_ONCE)
        norvex_add_test(${module}_test ONCE SOURCES ${srcs} DEPS ${A_DEPS} LABELS ${module})
    else()
        norvex_add_test(${module}_test SOURCES ${srcs} DEPS ${A_DEPS} LABELS ${module})
    endif()
endfunction()
