# Fails when a file of a layer under src/tallyhawk/ includes a header of a layer above it or
# beside it, or when a folder there is no known layer. The programs (src/*.cpp, app/) stand
# above every layer and may include any of them.
#   cmake -DROOT=<source tree> -P scripts/check-layer-includes.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
    message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check-layer-includes.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

set(faults "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${ROOT}/src/tallyhawk ${ROOT}/src/tallyhawk/*)
foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY ${ROOT}/src/tallyhawk/${folder})
        continue()
    endif()
    if(NOT folder IN_LIST TALLYHAWK_LAYERS)
        list(APPEND faults "src/tallyhawk/${folder}/: not a layer of scripts/layers.cmake")
        continue()
    endif()
    tallyhawk_layers_below(${folder} allowed)
    list(APPEND allowed ${folder})
    file(GLOB_RECURSE sources RELATIVE ${ROOT}
        ${ROOT}/src/tallyhawk/${folder}/*.h ${ROOT}/src/tallyhawk/${folder}/*.cpp)
    list(SORT sources)
    foreach(source IN LISTS sources)
        file(STRINGS ${ROOT}/${source} includes
            REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]tallyhawk/[A-Za-z0-9_]+/")
        foreach(line IN LISTS includes)
            string(REGEX MATCH "tallyhawk/([A-Za-z0-9_]+)/" ignored "${line}")
            if(NOT CMAKE_MATCH_1 IN_LIST allowed)
                string(STRIP "${line}" line)
                list(JOIN allowed " " allowed_text)
                list(APPEND faults
                    "${source}: ${line} (the ${folder} layer may include only: ${allowed_text})")
            endif()
        endforeach()
    endforeach()
endforeach()

if(faults)
    # One unwrapped line per fault, so that editors and tests can read them.
    foreach(fault IN LISTS faults)
        message("${fault}")
    endforeach()
    list(LENGTH faults count)
    message(FATAL_ERROR "${count} include(s) against the direction of the layers")
endif()
message(STATUS "Layer includes follow the direction of the layers")
