# The layers, lowest first: the one place their order is written
# (scripts/check-layers reads this line).
set(ORVANTIS_LAYERS platform net proto mux config inspector client control pangolin tray updater service cli)

# orv_layer_headers(<layer>): the layer's library and everything that links it
# see its headers as "<layer>/x.hpp", and no other folder of the source tree: a
# layer sees only its own headers and those of the layers it links, so an
# upward include fails to compile.
function(orv_layer_headers layer)
  set(dir ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${layer} ${dir}/${layer} SYMBOLIC)
  target_include_directories(orv_${layer} PUBLIC ${dir})
endfunction()

# Refuses a layer that links a layer above it (which would let it include one).
function(orv_check_layer_links)
  set(rank 0)
  foreach(layer ${ORVANTIS_LAYERS})
    set(rank_${layer} ${rank})
    math(EXPR rank "${rank} + 1")
  endforeach()
  foreach(layer ${ORVANTIS_LAYERS})
    get_target_property(links orv_${layer} LINK_LIBRARIES)
    foreach(link ${links})
      string(REGEX REPLACE "^.*orv_([a-z]+).*$" "\\1" used "${link}")
      if(DEFINED rank_${used} AND rank_${used} GREATER rank_${layer})
        message(FATAL_ERROR "orv_${layer} links orv_${used}, a layer above it (order: ${ORVANTIS_LAYERS})")
      endif()
    endforeach()
  endforeach()
endfunction()
