include("${CMAKE_CURRENT_LIST_DIR}/VoltaroIncludeCheck.cmake")

# Records the folders library `name` may include (itself and every library of ours it links,
# transitively) and checks its files against them, at configure time and on every build that
# follows an edit. `core` is the ground: it links no library of ours.
# A library's name is its folder under src/ (`ui/components`); its target replaces the slash
# (`voltaro_ui_components`).
function(voltaro_target_name name out)
    string(REPLACE "/" "_" target "voltaro_${name}")
    set(${out} "${target}" PARENT_SCOPE)
endfunction()

function(voltaro_layering name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    voltaro_target_name("${name}" self)
    set(allowed ${name})
    foreach(dep IN LISTS ARG_DEPS)
        if(NOT dep MATCHES "^voltaro_")
            continue()
        endif()
        get_property(declared GLOBAL PROPERTY VOLTARO_LAYER_${dep} SET)
        if(NOT declared)
            message(FATAL_ERROR "${self} links ${dep}, which is not declared before it")
        endif()
        get_property(below GLOBAL PROPERTY VOLTARO_LAYER_${dep})
        list(APPEND allowed ${below})
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    if(name STREQUAL "core" AND NOT allowed STREQUAL "core")
        message(FATAL_ERROR "voltaro_core is the ground and links no library of ours")
    endif()
    set_property(GLOBAL PROPERTY VOLTARO_LAYER_${self} "${allowed}")

    set(src "${PROJECT_SOURCE_DIR}/src")
    if(NOT IS_DIRECTORY "${src}/${name}" OR NOT TARGET ${self})
        return()
    endif()
    voltaro_check_includes("${src}" "${name}" "${allowed}")
    file(GLOB files CONFIGURE_DEPENDS "${src}/${name}/*.h" "${src}/${name}/*.cpp")
    string(REPLACE ";" "," allowed_arg "${allowed}")
    set(stamp "${CMAKE_BINARY_DIR}/layering/${self}.stamp")
    add_custom_command(
        OUTPUT "${stamp}"
        COMMAND "${CMAKE_COMMAND}" "-DVOLTARO_SRC=${src}" "-DVOLTARO_FOLDER=${name}"
                "-DVOLTARO_ALLOWED=${allowed_arg}" "-DVOLTARO_STAMP=${stamp}"
                -P "${PROJECT_SOURCE_DIR}/cmake/VoltaroIncludeCheck.cmake"
        DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/VoltaroIncludeCheck.cmake"
        COMMENT "Checking the includes of src/${name}"
        VERBATIM)
    add_custom_target(${self}_layering DEPENDS "${stamp}")
    add_dependencies(${self} ${self}_layering)
endfunction()

# One static library per folder of src/. Sources are collected from the folder, so adding a
# file needs no edit here; dependencies are declared once, in src/CMakeLists.txt, and a library
# can only include what it links (voltaro_layering checks it).
function(voltaro_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    voltaro_target_name("${name}" self)
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
    if(sources)
        add_library(${self} STATIC ${sources})
        target_include_directories(${self} PUBLIC "${PROJECT_SOURCE_DIR}/src")
        target_link_libraries(${self} PUBLIC ${ARG_DEPS})
        # Compiled in batches of a few files: each batch parses the shared headers once. File-local
        # names must therefore be unique within the library. -DCMAKE_UNITY_BUILD=OFF compiles file
        # by file.
        if(NOT DEFINED CMAKE_UNITY_BUILD OR CMAKE_UNITY_BUILD)
            set_target_properties(${self} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
        endif()
    endif()
    voltaro_layering(${name} DEPS ${ARG_DEPS})
endfunction()

# Registers one ctest test per suite of `program` (cmake/VoltaroTestSuites.cmake lists them after
# each link). Until the program is built, ctest shows one failing test in their place.
function(voltaro_test_suites program)
    set(suites "${CMAKE_CURRENT_BINARY_DIR}/${program}_suites.cmake")
    add_custom_command(TARGET ${program} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${program}>" "-DNAME=${program}"
                "-DOUTPUT=${suites}" "-DBINARY_DIR=${CMAKE_BINARY_DIR}"
                -P "${PROJECT_SOURCE_DIR}/cmake/VoltaroTestSuites.cmake"
        BYPRODUCTS "${suites}"
        VERBATIM)
    set(include "${CMAKE_CURRENT_BINARY_DIR}/${program}_include.cmake")
    file(WRITE "${include}"
        "if(EXISTS [==[${suites}]==])\n"
        "    include([==[${suites}]==])\n"
        "else()\n"
        "    add_test([==[${program}_NOT_BUILT]==] [==[${program}_NOT_BUILT]==])\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

# One test program per library: tests/<name>/*.cpp linked against the library of src/<name>
# (tests/ui/components → ui_components_tests).
function(voltaro_tests name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    voltaro_target_name("${name}" library)
    string(REPLACE "/" "_" program "${name}_tests")
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
    if(NOT sources OR NOT TARGET ${library})
        return()
    endif()
    add_executable(${program} ${sources})
    # Batched like the libraries (see voltaro_library): file-local names must be unique within
    # the program. A file marked SKIP_UNITY_BUILD_INCLUSION is compiled on its own.
    if(NOT DEFINED CMAKE_UNITY_BUILD OR CMAKE_UNITY_BUILD)
        set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    target_link_libraries(${program} PRIVATE ${library} voltaro_test_support ${ARG_DEPS}
                                             GTest::gtest GTest::gmock GTest::gtest_main)
    if(VOLTARO_SANITIZE)
        # The use-after-scope check poisons every temporary of every assertion: it took a third of
        # the test programs' compile time. The libraries under test keep it.
        target_compile_options(${program} PRIVATE -fno-sanitize-address-use-after-scope)
    endif()
    voltaro_test_suites(${program})
endfunction()
