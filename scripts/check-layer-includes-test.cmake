# The include check on small trees, each with one kind of fault or none.
#   cmake -DWORK=<scratch folder> -P scripts/check-layer-includes-test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK)
    message(FATAL_ERROR "usage: cmake -DWORK=<scratch folder> -P check-layer-includes-test.cmake")
endif()
set(CHECK ${CMAKE_CURRENT_LIST_DIR}/check-layer-includes.cmake)
set(failures 0)

# A tree whose every layer includes what it may, plus the lines given as path=line pairs.
# `expect` is "pass" or the text the failure must name.
function(check_case name expect)
    set(tree ${WORK}/${name})
    file(REMOVE_RECURSE ${tree})
    file(WRITE ${tree}/src/tallyhawk/utils/text.h "#pragma once\n#include <string>\n")
    file(WRITE ${tree}/src/tallyhawk/core/plans.cpp "#include \"tallyhawk/utils/text.h\"\n")
    file(WRITE ${tree}/src/tallyhawk/data/reader.cpp
        "#include \"tallyhawk/data/reader.h\"\n#include \"tallyhawk/core/plans.h\"\n")
    file(WRITE ${tree}/src/tallyhawk/terminal/table.h "#include \"tallyhawk/utils/text.h\"\n")
    file(WRITE ${tree}/src/tallyhawk/ui/screen.cpp
        "#include \"tallyhawk/terminal/table.h\"\n#include \"tallyhawk/output/snapshot.h\"\n")
    file(WRITE ${tree}/src/tallyhawk/cli/main.cpp "#include \"tallyhawk/ui/screen.h\"\n")
    file(WRITE ${tree}/src/main.cpp "#include \"tallyhawk/cli/main.h\"\n")
    file(WRITE ${tree}/app/bridge.cpp "#include \"tallyhawk/cli/main.h\"\n")
    foreach(pair IN LISTS ARGN)
        string(REPLACE "=" ";" parts "${pair}")
        list(GET parts 0 path)
        list(GET parts 1 line)
        file(APPEND ${tree}/${path} "// a comment line\n${line}\n")
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${CHECK}
        RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(expect STREQUAL "pass")
        set(ok FALSE)
        if(code EQUAL 0)
            set(ok TRUE)
        endif()
    else()
        string(FIND "${out}" "${expect}" at)
        set(ok FALSE)
        if(NOT code EQUAL 0 AND at GREATER -1)
            set(ok TRUE)
        endif()
    endif()
    if(NOT ok)
        message(SEND_ERROR "case ${name}: expected ${expect}, got exit ${code}:\n${out}")
    endif()
endfunction()

check_case(clean pass)
check_case(programs_include_any_layer pass
    "src/engine_module.cpp=#include \"tallyhawk/cli/main.h\"" "app/window.cpp=#include <tallyhawk/ui/screen.h>")
check_case(same_layer_and_below pass
    "src/tallyhawk/output/snapshot.cpp=#include \"tallyhawk/data/reader.h\""
    "src/tallyhawk/ui/bars.cpp=#include \"tallyhawk/ui/screen.h\""
    "src/tallyhawk/cli/run.cpp=#include \"tallyhawk/utils/text.h\"")
check_case(upward
    "src/tallyhawk/data/reader.cpp: #include \"tallyhawk/ui/screen.h\" (the data layer may include only: core utils data)"
    "src/tallyhawk/data/reader.cpp=#include \"tallyhawk/ui/screen.h\"")
check_case(upward_in_a_header_with_angle_brackets
    "src/tallyhawk/utils/text.h: #  include <tallyhawk/core/plans.h>"
    "src/tallyhawk/utils/text.h=  #  include <tallyhawk/core/plans.h>")
check_case(terminal_sideways_to_core "src/tallyhawk/terminal/table.h: #include \"tallyhawk/core/plans.h\""
    "src/tallyhawk/terminal/table.h=#include \"tallyhawk/core/plans.h\"")
check_case(output_sideways_to_terminal "src/tallyhawk/output/formatters.cpp: #include \"tallyhawk/terminal/table.h\""
    "src/tallyhawk/output/formatters.cpp=#include \"tallyhawk/terminal/table.h\"")
check_case(nested_folder_counts_for_its_layer
    "src/tallyhawk/monitoring/detail/cache.cpp: #include \"tallyhawk/output/snapshot.h\""
    "src/tallyhawk/monitoring/detail/cache.cpp=#include \"tallyhawk/output/snapshot.h\"")
check_case(unknown_layer "src/tallyhawk/extras/: not a layer"
    "src/tallyhawk/extras/tool.cpp=#include \"tallyhawk/utils/text.h\"")
