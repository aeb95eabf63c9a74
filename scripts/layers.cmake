# The layers of src/tallyhawk/ and the layers each one builds on directly (ARCHITECTURE.md).
# The build links each layer's library with these alone, and the include check lets a layer's
# files include headers of these and of what they build on, never of a layer above or beside.
set(TALLYHAWK_LAYERS utils core data monitoring output terminal ui cli)
set(TALLYHAWK_LAYER_BASE_utils "")
set(TALLYHAWK_LAYER_BASE_core utils)
set(TALLYHAWK_LAYER_BASE_data core)
set(TALLYHAWK_LAYER_BASE_monitoring data)
set(TALLYHAWK_LAYER_BASE_output monitoring)
set(TALLYHAWK_LAYER_BASE_terminal utils)
set(TALLYHAWK_LAYER_BASE_ui output terminal)
set(TALLYHAWK_LAYER_BASE_cli ui)

# Every layer below `layer`: its bases, their bases and so on.
function(tallyhawk_layers_below layer out)
    set(below "")
    set(pending ${TALLYHAWK_LAYER_BASE_${layer}})
    while(pending)
        list(POP_FRONT pending next)
        if(NOT next IN_LIST below)
            list(APPEND below ${next})
            list(APPEND pending ${TALLYHAWK_LAYER_BASE_${next}})
        endif()
    endwhile()
    set(${out} ${below} PARENT_SCOPE)
endfunction()
