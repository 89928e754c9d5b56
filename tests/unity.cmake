# Unity (jumbo) builds of the test executables (NORVEX_TEST_UNITY, on in CI's
# release and sanitizer builds): a dozen test files compiled as one
# translation unit parse the project's headers and instantiate GoogleTest's
# templates once instead of a dozen times.
#
# Test files keep their helpers file-local (anonymous namespaces, statics),
# and the same helper name recurs in many of them: two files of one unit
# that define the same name do not compile, nor (with -Wshadow) one whose
# local shadows another's file-scope name. So the files are grouped by a scan
# of the names each defines, and of those of the test headers it includes (in
# this code's layout a file-scope name starts its line; "using namespace"
# brings a header's names in for the rest of the unit): a file joins the
# first group, from the one its path hashes to, where none of its names
# clashes with another file's. Grouping by hash keeps a file where it is when
# others come or go; a file that fits no group opens one more. A clash the
# scan does not see (a name declared in another layout) fails the unit's
# compile: rename the name in one of the two files, or set
# SKIP_UNITY_BUILD_INCLUSION on one. A developer checks with
# -DNORVEX_TEST_UNITY=ON.
option(NORVEX_TEST_UNITY "Compile the test executables as unity builds (as CI does)" OFF)
set(NORVEX_TEST_UNITY_BATCH 12 CACHE STRING "Test files per unit of a unity build")

# The names <file> defines at file scope, in <out>: function definitions
# (the name opens a line), types, variables and constants, aliases and
# macros. A name declared in a named namespace is "<name>@ns:<namespace>",
# a variable declared "extern" outside an anonymous namespace
# "<name>@extern", one a using-declaration brings in
# "<name>@using:<namespace>", a type local to a function "<name>@local", a
# variable "v:<name>" too (and so a local one or a parameter
# "v:<name>@local"); a "using namespace" directive is "using:<namespace>".
function(_norvex_unity_names out file)
    file(STRINGS ${file} lines REGEX
         "^(namespace|} // namespace| +(struct|class|union|enum) | .*[A-Za-z_0-9>][ *&]+[a-z_][A-Za-z_0-9]*(\\[[^]]*\\])* *[,)=;{[]|[A-Za-z_][A-Za-z_0-9]*\\(.*[ *&][a-z_][A-Za-z_0-9]* *[,)=]|[A-Za-z_][A-Za-z_0-9]*\\(|(struct|class|union|enum)[ {]|(static |const |constexpr |inline |extern )+[A-Za-z_]|[A-Za-z_][A-Za-z_0-9:]*(<.*>)?[ *&]+[A-Za-z_][A-Za-z_0-9]*({[^}]*})* *(=|;|{)|using |typedef |# *(define |include <openssl/))")
    # A square bracket would join list items up to its match: array sizes
    # are read as braces.
    string(REPLACE "[" "{" lines "${lines}")
    string(REPLACE "]" "}" lines "${lines}")
    set(res)
    # The namespaces open at each line, "-" for an anonymous one.
    set(open)
    foreach(l IN LISTS lines)
        set(found)
        if(l MATCHES "^ " OR l MATCHES "^[A-Za-z_][A-Za-z_0-9]*\\(.*[ *&][a-z_][A-Za-z_0-9]* *[,)=]")
            # A local type or variable, or a parameter: it shadows a
            # file-scope name of another file of the unit (a variable as
            # "v:<name>": a local variable shadows only variables).
            if(l MATCHES "^ +(struct|class|union|enum( class)?) +([A-Za-z_][A-Za-z_0-9]*)")
                list(APPEND res ${CMAKE_MATCH_3}@local)
            endif()
            string(REGEX MATCHALL "[A-Za-z_0-9>][ *&]+[a-z_][A-Za-z_0-9]*({[^}]*})* *[,)=;{]" vars "${l}")
            foreach(v IN LISTS vars)
                string(REGEX MATCH "[a-z_][A-Za-z_0-9]*({[^}]*})* *[,)=;{]$" v "${v}")
                string(REGEX MATCH "^[a-z_][A-Za-z_0-9]*" v "${v}")
                list(APPEND res v:${v}@local)
            endforeach()
            if(NOT l MATCHES "^ ")
                # The function's own name.
                string(REGEX MATCH "^[A-Za-z_][A-Za-z_0-9]*" nm "${l}")
                if(NOT nm MATCHES "^[A-Z_0-9]+$")
                    set(found ${nm})
                endif()
            endif()
        elseif(l MATCHES "^namespace( ([A-Za-z_][A-Za-z_0-9:]*))? *{?$")
            if(CMAKE_MATCH_2)
                list(APPEND open ${CMAKE_MATCH_2})
            else()
                list(APPEND open -)
            endif()
        elseif(l MATCHES "^} // namespace")
            if(open)
                list(POP_BACK open)
            endif()
        elseif(l MATCHES "^extern [^(]*[ *&]([A-Za-z_][A-Za-z_0-9]*)({[^}]*})* *;")
            # A declaration outside an anonymous namespace names the same
            # thing in every file.
            if("-" IN_LIST open)
                set(found ${CMAKE_MATCH_1})
            else()
                list(APPEND res ${CMAKE_MATCH_1}@extern)
            endif()
        elseif(l MATCHES "^([A-Za-z_][A-Za-z_0-9]*)\\(")
            # GoogleTest's macros (TEST, TEST_F, ...) define no file-local name.
            set(nm ${CMAKE_MATCH_1})
            if(NOT nm MATCHES "^[A-Z_0-9]+$")
                set(found ${nm})
            endif()
        elseif(l MATCHES "^(struct|class|union|enum( class| struct)?) +([A-Za-z_][A-Za-z_0-9]*)( final)? *([:{].*)?$")
            set(found ${CMAKE_MATCH_3})
        elseif(l MATCHES "^using namespace ([A-Za-z_][A-Za-z_0-9:]*) *;")
            list(APPEND res using:${CMAKE_MATCH_1})
        elseif(l MATCHES "^using ([A-Za-z_][A-Za-z_0-9:]*)::([A-Za-z_][A-Za-z_0-9]*) *;")
            # The same declaration in two files names the same thing.
            list(APPEND res "${CMAKE_MATCH_2}@using:${CMAKE_MATCH_1}")
        elseif(l MATCHES "^using ([A-Za-z_][A-Za-z_0-9]*) *=")
            set(found ${CMAKE_MATCH_1})
        elseif(l MATCHES "^typedef .*[ *]([A-Za-z_][A-Za-z_0-9]*) *;")
            set(found ${CMAKE_MATCH_1})
        elseif(l MATCHES "^# *include <openssl/")
            # OpenSSL's ASN1_NULL and the others of its ASN.1 types are
            # constants of common/asn1.h.
            list(APPEND res ASN1_NULL@openssl)
        elseif(l MATCHES "^# *define +([A-Za-z_][A-Za-z_0-9]*)")
            # Macros know no namespace.
            list(APPEND res ${CMAKE_MATCH_1})
        elseif(NOT l MATCHES "^(return|using|typedef|namespace|template|static_assert)[ (]")
            # Variables: each name given a value ("a = 1, b = 2"), or the
            # one name before ";", "{" or "[" of a declaration.
            string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*({[^}]*})* =( |$)" assigned "${l}")
            foreach(a IN LISTS assigned)
                string(REGEX MATCH "^[A-Za-z_][A-Za-z_0-9]*" a "${a}")
                list(APPEND found ${a} v:${a})
            endforeach()
            if(NOT assigned AND l MATCHES "[ *&]([A-Za-z_][A-Za-z_0-9]*)({[^}]*})* *[;{(]")
                set(found ${CMAKE_MATCH_1} v:${CMAKE_MATCH_1})
            endif()
        endif()
        if(found AND open AND NOT "-" IN_LIST open)
            list(JOIN open "::" ns)
            list(TRANSFORM found APPEND "@ns:${ns}")
        endif()
        list(APPEND res ${found})
    endforeach()
    list(REMOVE_DUPLICATES res)
    set(${out} ${res} PARENT_SCOPE)
endfunction()

# The names <file> defines and those of the test headers it includes (by a
# quoted path next to it, recursively), in <out>, each as <name>@<where>:
# the same name from the same header is no clash.
function(_norvex_unity_all_names out file)
    set(res)
    set(usings)
    set(qualified)
    set(todo ${file})
    set(seen)
    while(todo)
        list(POP_FRONT todo f)
        if(f IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${f})
        get_property(cached GLOBAL PROPERTY _norvex_unity_names_${f} SET)
        if(NOT cached)
            _norvex_unity_names(names ${f})
            get_filename_component(dir ${f} DIRECTORY)
            file(STRINGS ${f} incs REGEX "^# *include \"[^\"]+\"")
            set(local)
            foreach(i IN LISTS incs)
                string(REGEX REPLACE "^# *include \"([^\"]+)\".*" "\\1" i "${i}")
                get_filename_component(i ${i} ABSOLUTE BASE_DIR ${dir})
                if(EXISTS ${i} AND NOT IS_DIRECTORY ${i})
                    list(APPEND local ${i})
                endif()
            endforeach()
            set_property(GLOBAL PROPERTY _norvex_unity_names_${f} ${names})
            set_property(GLOBAL PROPERTY _norvex_unity_incs_${f} ${local})
        endif()
        get_property(names GLOBAL PROPERTY _norvex_unity_names_${f})
        get_property(local GLOBAL PROPERTY _norvex_unity_incs_${f})
        foreach(nm IN LISTS names)
            if(nm MATCHES "^using:(.*)")
                list(APPEND usings ${CMAKE_MATCH_1})
            elseif(nm MATCHES "^(.*)@ns:(.*)$")
                list(APPEND qualified "${CMAKE_MATCH_2}::${CMAKE_MATCH_1}@${f}")
            elseif(nm MATCHES "@")
                list(APPEND res "${nm}")
            else()
                list(APPEND res "${nm}@${f}")
            endif()
        endforeach()
        list(APPEND todo ${local})
    endwhile()
    set_property(GLOBAL APPEND PROPERTY _norvex_unity_scanned ${seen})
    # A name of a namespace is its qualified name; and, where a "using
    # namespace" brings it in (for every later file of the unit too), the
    # bare name as well.
    foreach(q IN LISTS qualified)
        list(APPEND res ${q})
        if(q MATCHES "^(.*)::([^:@]*)@(.*)$" AND CMAKE_MATCH_1 IN_LIST usings)
            list(APPEND res "${CMAKE_MATCH_2}@${CMAKE_MATCH_3}")
        endif()
    endforeach()
    if(NOT "ASN1_NULL@openssl" IN_LIST res)
        list(APPEND res ASN1_NULL@asn1)
    endif()
    set(${out} ${res} PARENT_SCOPE)
endfunction()

# norvex_test_unity(<target>): makes <target> a unity build of groups of
# about NORVEX_TEST_UNITY_BATCH of its C++ files (see above).
function(norvex_test_unity t)
    get_target_property(srcs ${t} SOURCES)
    get_target_property(sdir ${t} SOURCE_DIR)
    set(files)
    foreach(s IN LISTS srcs)
        if(s MATCHES "\\.cpp$")
            get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${sdir})
            get_source_file_property(skip ${abs} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
            if(NOT skip)
                list(APPEND files ${abs})
            endif()
        endif()
    endforeach()
    list(LENGTH files n)
    if(n LESS 2)
        return()
    endif()
    # <k0> groups to hash into; more open when a file fits none of them.
    math(EXPR k0 "(${n} + ${NORVEX_TEST_UNITY_BATCH} - 1) / ${NORVEX_TEST_UNITY_BATCH}")
    set(k ${k0})
    # A group holds at most half as many files again as the batch.
    math(EXPR cap "(${NORVEX_TEST_UNITY_BATCH} * 3 + 1) / 2")
    foreach(i RANGE ${k})
        set(names_${i})
        set(where_${i})
        set(locals_${i})
        set(size_${i} 0)
    endforeach()
    foreach(f IN LISTS files)
        # The files of a per-variant executable are grouped once: their
        # sources are the same, and a source's group is a property of its
        # folder.
        get_source_file_property(done ${f} TARGET_DIRECTORY ${t} UNITY_GROUP)
        if(done)
            continue()
        endif()
        _norvex_unity_all_names(names ${f})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
        string(MD5 h "${rel}")
        string(SUBSTRING "${h}" 0 7 h)
        math(EXPR g "0x${h} % ${k0}")
        set(placed OFF)
        foreach(try RANGE 1 ${k})
            set(clash OFF)
            if(NOT size_${g} LESS cap)
                set(clash ON)
            endif()
            foreach(e IN LISTS names)
                if(clash)
                    break()
                endif()
                string(REGEX MATCH "^[^@]*" nm "${e}")
                if(e MATCHES "@local$")
                    # A local shadows a file-scope name of another file.
                    if(nm IN_LIST names_${g})
                        set(clash ON)
                    endif()
                elseif(nm IN_LIST locals_${g})
                    set(clash ON)
                elseif(nm IN_LIST names_${g} AND NOT e IN_LIST where_${g})
                    # The same name from another file (or test header).
                    set(clash ON)
                endif()
            endforeach()
            if(NOT clash)
                break()
            endif()
            math(EXPR g "(${g} + 1) % ${k}")
        endforeach()
        if(clash)
            # A file that fits none opens a group of its own.
            set(g ${k})
            set(names_${g})
            set(where_${g})
            set(locals_${g})
            set(size_${g} 0)
            math(EXPR k "${k} + 1")
        endif()
        foreach(e IN LISTS names)
            string(REGEX MATCH "^[^@]*" nm "${e}")
            if(e MATCHES "@local$")
                list(APPEND locals_${g} ${nm})
            else()
                list(APPEND names_${g} ${nm})
                list(APPEND where_${g} ${e})
            endif()
        endforeach()
        math(EXPR size_${g} "${size_${g}} + 1")
        set_source_files_properties(${f} TARGET_DIRECTORY ${t} PROPERTIES
                                    UNITY_GROUP "${t}_${g}")
    endforeach()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # GCC reports a class of a header whose base or member is in an
    # anonymous namespace (the class would differ in each file including
    # it); to the compiler the test files of a unit are headers, each
    # included once.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
    endif()
    # A change to a test file or header can change the names it defines: the
    # build is then configured again.
    get_property(scanned GLOBAL PROPERTY _norvex_unity_scanned)
    list(REMOVE_DUPLICATES scanned)
    set_property(DIRECTORY ${sdir} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${scanned})
endfunction()
