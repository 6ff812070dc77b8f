# The arrows between the rooms, checked when the tree is configured: a
# target that links what it must not stops the configuration.
# tests/tooling/layout_test.cpp checks the same arrows in the includes.

# Every target that `target` links, directly or through others, into *out.
function(picpull_linked_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(libs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    list(APPEND todo ${libs})
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Stops the configuration when one of targets links one of forbidden.
function(picpull_forbid_links)
  cmake_parse_arguments(F "" "WHY" "TARGETS;FORBIDDEN" ${ARGN})
  foreach(t IN LISTS F_TARGETS)
    picpull_linked_closure(${t} linked)
    foreach(f IN LISTS F_FORBIDDEN)
      if(f IN_LIST linked)
        message(FATAL_ERROR "${t} links ${f}: ${F_WHY}")
      endif()
    endforeach()
  endforeach()
endfunction()

function(picpull_check_layout)
  set(cores)
  foreach(v IN LISTS PICPULL_PROGRAMS)
    list(APPEND cores picpull_core${v})
  endforeach()
  picpull_forbid_links(TARGETS picpull_wire
    FORBIDDEN picpull_host_base picpull_host picpull_virtualpc
    WHY "the wire is the words a UART and its far end share; it stands on nothing")
  picpull_forbid_links(TARGETS picpull_platform picpull_wire picpull_host_base picpull_host picpull_virtualpc
    FORBIDDEN picpull_camsim camsim
    WHY "the platform knows no simulator; launch/ plugs it in")
  picpull_forbid_links(TARGETS pcrun picpull_pcrun
    FORBIDDEN picpull_virtualpc picpull_camsim
    WHY "pcrun is a host tool; it needs the host layer alone")
  picpull_forbid_links(TARGETS picpull_serial ${cores}
    FORBIDDEN picpull_virtualpc picpull_host picpull_host_base picpull_wire picpull_camsim picpull_launch
    WHY "the program's code links the platform's contract only; its entry picks the backend")
  picpull_forbid_links(TARGETS camsim picpull_camsim
    FORBIDDEN picpull_virtualpc picpull_host picpull_launch
    WHY "camsim is at the far end of the wire, on the wire and the host's helpers alone")
  picpull_forbid_links(TARGETS picpull-trace
    FORBIDDEN picpull_virtualpc picpull_host picpull_host_base picpull_launch picpull_camsim picpull_serial ${cores}
    WHY "picpull-trace reads traces: the trace parser and the packet catalogue, no machine")
endfunction()
