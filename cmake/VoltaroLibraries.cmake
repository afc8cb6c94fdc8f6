# One static library per folder of src/. Sources are collected from the folder, so adding a
# file needs no edit here; dependencies are declared once, in src/CMakeLists.txt, and a library
# can only include what it links.
function(voltaro_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
    if(NOT sources)
        return()
    endif()
    add_library(voltaro_${name} STATIC ${sources})
    target_include_directories(voltaro_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(voltaro_${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test program per library: tests/<name>/*.cpp linked against voltaro_<name>.
function(voltaro_tests name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
    if(NOT sources OR NOT TARGET voltaro_${name})
        return()
    endif()
    add_executable(${name}_tests ${sources})
    target_link_libraries(${name}_tests PRIVATE voltaro_${name} voltaro_test_support ${ARG_DEPS}
                                                GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests
        DISCOVERY_TIMEOUT 60
        # Two properties, one variable each: a ';' inside one property value would be split apart.
        PROPERTIES ENVIRONMENT "VOLTARO_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
                   ENVIRONMENT_MODIFICATION "QT_QPA_PLATFORM=set:offscreen")
endfunction()
