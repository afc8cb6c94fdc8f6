# The layering rule: a file of src/<folder>/ (or src/<folder>/<sub>/) includes only its own folder
# and the folders of the libraries its library links (directly or through another of ours). Runs at
# configure time and again as a build step whenever a file of the folder changes:
#   cmake -DVOLTARO_SRC=<src> -DVOLTARO_FOLDER=<folder> -DVOLTARO_ALLOWED=<a,b,...>
#         [-DVOLTARO_STAMP=<file>] -P VoltaroIncludeCheck.cmake

if(CMAKE_SCRIPT_MODE_FILE)
    cmake_minimum_required(VERSION 3.25)
endif()

function(voltaro_check_includes src folder allowed)
    file(GLOB files "${src}/${folder}/*.h" "${src}/${folder}/*.cpp")
    set(violations "")
    foreach(file IN LISTS files)
        file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
        foreach(line IN LISTS lines)
            string(REGEX MATCH "\"([A-Za-z0-9_]+)/([^\"]*)\"" included "${line}")
            set(target "${CMAKE_MATCH_1}")
            # A library can sit one level down (ui/components): the include names its folder.
            if(CMAKE_MATCH_2 MATCHES "^([A-Za-z0-9_]+)/")
                if(IS_DIRECTORY "${src}/${target}/${CMAKE_MATCH_1}")
                    set(target "${target}/${CMAKE_MATCH_1}")
                endif()
            endif()
            # Only folders of src/ are ours to judge; anything else is a system or package header.
            if(NOT IS_DIRECTORY "${src}/${target}" OR target IN_LIST allowed)
                continue()
            endif()
            file(RELATIVE_PATH shown "${src}" "${file}")
            string(APPEND violations "\n  src/${shown}: ${included}")
        endforeach()
    endforeach()
    if(violations)
        string(REPLACE ";" ", " allowed_text "${allowed}")
        message(FATAL_ERROR "src/${folder} may include only ${allowed_text} (the libraries "
                            "the library of src/${folder} links, see src/CMakeLists.txt):${violations}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    string(REPLACE "," ";" allowed "${VOLTARO_ALLOWED}")
    voltaro_check_includes("${VOLTARO_SRC}" "${VOLTARO_FOLDER}" "${allowed}")
    if(VOLTARO_STAMP)
        file(TOUCH "${VOLTARO_STAMP}")
    endif()
endif()
