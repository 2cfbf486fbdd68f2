# The libraries follow the layers as their folders do (tests/shell/include_rules_test.sh
# checks the includes): a library links none of the layers above it or beside it, and the
# line view's program none of the device layer. Checked when the build is configured,
# over everything a target links, directly or through another library.

# The targets `target` links, directly or through others.
function(zelmor_linked_targets target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    get_target_property(type ${current} TYPE)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(libraries ${current} ${property})
      if(NOT libraries)
        continue()
      endif()
      foreach(library IN LISTS libraries)
        # A static library's private links stand in its interface as $<LINK_ONLY:...>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" library "${library}")
        if(TARGET "${library}" AND NOT library IN_LIST seen)
          list(APPEND seen ${library})
          list(APPEND queue ${library})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# zelmor_forbid_links(TARGET LIBRARY...): the configuration fails when TARGET links any
# of the libraries.
function(zelmor_forbid_links target)
  if(NOT TARGET ${target})
    return()
  endif()
  zelmor_linked_targets(${target} linked)
  foreach(library IN LISTS ARGN)
    if(library IN_LIST linked)
      message(FATAL_ERROR "${target} links ${library}, a layer it must not depend on "
                          "(docs/architecture.md, The layers)")
    endif()
  endforeach()
endfunction()

set(ZELMOR_DEVICE_LAYER zelmor_core zelmor_sim zelmor_frontend zelmor_cli_lib zelmor_ui)
zelmor_forbid_links(zelmor_sim zelmor_core zelmor_record zelmor_factory zelmor_policy
                    zelmor_frontend)
zelmor_forbid_links(zelmor_record ${ZELMOR_DEVICE_LAYER} zelmor_factory zelmor_policy)
zelmor_forbid_links(zelmor_factory ${ZELMOR_DEVICE_LAYER} zelmor_policy)
zelmor_forbid_links(zelmor_policy ${ZELMOR_DEVICE_LAYER} zelmor_record zelmor_factory)
foreach(target zelmor_dashboard_lib zelmor_dashboard_http zelmor-tptool-dashboard)
  zelmor_forbid_links(${target} ${ZELMOR_DEVICE_LAYER} zelmor_policy)
endforeach()
