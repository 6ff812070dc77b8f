# Profile-guided optimisation of a GCC release build.
#
# The release tree first builds an instrumented copy of the three programs
# in training/build, lets each of them download the sample card on the
# virtual clock, the full pictures and the thumbnails (cmake/pgo_train.cmake;
# the six downloads run side by side), and only then compiles the programs'
# own code with the profile they leave in training/profile. The
# simulation's inner loop (the UART, the 8259, the line, the camera's
# replies) is where a run spends its CPU, and the training spends it in the
# same places.
#
# A source change rebuilds the instrumented copy; a relinked instrumented
# program is trained again from an empty profile; a new profile recompiles
# every object that reads it. So no object is ever compiled against the
# profile of other code. Should the two disagree all the same, GCC's
# coverage mismatch stays a warning and the function keeps the ordinary
# optimisation.
#
# picpull_pgo(TARGET...) puts the flags on the targets whose code the
# training runs: in the release tree the profile's use, in the training
# tree the instrumentation (PICPULL_PGO_GENERATE, set by the release tree).

include(CheckCXXSourceCompiles)

set(PICPULL_PGO_GENERATE "" CACHE PATH
  "Profile folder of an instrumented training tree (set by the release tree that builds it)")
mark_as_advanced(PICPULL_PGO_GENERATE)

set(picpull_pgo_possible OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
    AND NOT PICPULL_PGO_GENERATE)
  set(CMAKE_REQUIRED_FLAGS
    "-fprofile-use=${PROJECT_BINARY_DIR} -fprofile-partial-training -fprofile-prefix-path=${PROJECT_BINARY_DIR} -Wno-missing-profile")
  check_cxx_source_compiles("int main() { return 0; }" PICPULL_PGO_USE_FLAGS)
  set(CMAKE_REQUIRED_FLAGS
    "-fprofile-generate=${PROJECT_BINARY_DIR} -fprofile-update=prefer-atomic -fprofile-prefix-path=${PROJECT_BINARY_DIR}")
  check_cxx_source_compiles("int main() { return 0; }" PICPULL_PGO_GENERATE_FLAGS)
  unset(CMAKE_REQUIRED_FLAGS)
  if(PICPULL_PGO_USE_FLAGS AND PICPULL_PGO_GENERATE_FLAGS)
    set(picpull_pgo_possible ON)
  endif()
endif()

option(PICPULL_PGO "Optimise a GCC release build with a profile of a training run" ${picpull_pgo_possible})
if(PICPULL_PGO AND NOT picpull_pgo_possible AND NOT PICPULL_PGO_GENERATE)
  message(WARNING "PICPULL_PGO needs a GCC release build with -fprofile-partial-training; "
    "building without a profile")
  set(PICPULL_PGO OFF)
endif()

set(picpull_pgo_dir ${PROJECT_BINARY_DIR}/training)
set(picpull_pgo_stamp ${picpull_pgo_dir}/profile.stamp)

if(PICPULL_PGO)
  include(ExternalProject)
  # The instrumented tree: the same compiler, flags, warnings and host
  # layer, only the three programs, no tests.
  set(picpull_pgo_programs)
  foreach(v IN LISTS PICPULL_PROGRAMS)
    list(APPEND picpull_pgo_programs ${picpull_pgo_dir}/build/picpull${v})
  endforeach()
  if(CMAKE_GENERATOR MATCHES "Make")
    # Joins the outer make's job server.
    set(picpull_pgo_build $(MAKE))
  else()
    set(picpull_pgo_build ${CMAKE_COMMAND} --build . --target)
  endif()
  foreach(v IN LISTS PICPULL_PROGRAMS)
    list(APPEND picpull_pgo_build picpull${v})
  endforeach()
  ExternalProject_Add(picpull_training
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    PREFIX ${picpull_pgo_dir}
    BINARY_DIR ${picpull_pgo_dir}/build
    CMAKE_CACHE_ARGS
      -DCMAKE_BUILD_TYPE:STRING=Release
      -DCMAKE_CXX_COMPILER:FILEPATH=${CMAKE_CXX_COMPILER}
      -DCMAKE_CXX_FLAGS:STRING=${CMAKE_CXX_FLAGS}
      -DCMAKE_CXX_FLAGS_RELEASE:STRING=${CMAKE_CXX_FLAGS_RELEASE}
      -DCMAKE_EXE_LINKER_FLAGS:STRING=${CMAKE_EXE_LINKER_FLAGS}
      -DPICPULL_PORTABLE_HOST:BOOL=${PICPULL_PORTABLE_HOST}
      -DPICPULL_WERROR:BOOL=${PICPULL_WERROR}
      -DPICPULL_PGO:BOOL=OFF
      -DPICPULL_PGO_GENERATE:PATH=${picpull_pgo_dir}/profile
      -DBUILD_TESTING:BOOL=OFF
    BUILD_COMMAND ${picpull_pgo_build}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${picpull_pgo_programs}
    INSTALL_COMMAND "")

  # Clear, the six downloads side by side, finish (cmake/pgo_train.cmake).
  set(train ${CMAKE_COMMAND} -DDIR=${picpull_pgo_dir})
  set(script ${PROJECT_SOURCE_DIR}/cmake/pgo_train.cmake)
  add_custom_command(
    OUTPUT ${picpull_pgo_dir}/cleared.stamp
    COMMAND ${train} -DSTEP=clear -P ${script}
    DEPENDS ${picpull_pgo_programs} ${script} picpull_training
    VERBATIM)
  set(runs)
  foreach(program IN LISTS picpull_pgo_programs)
    get_filename_component(name ${program} NAME)
    foreach(mode pictures thumbnails)
      set(done ${picpull_pgo_dir}/run/${name}-${mode}/done.stamp)
      add_custom_command(
        OUTPUT ${done}
        COMMAND ${train} -DSTEP=run -DPROGRAM=${program} -DMODE=${mode} -P ${script}
        DEPENDS ${picpull_pgo_dir}/cleared.stamp
        COMMENT "Training ${name} on the sample card (${mode}) for the profile"
        VERBATIM)
      list(APPEND runs ${done})
    endforeach()
  endforeach()
  add_custom_command(
    OUTPUT ${picpull_pgo_stamp}
    COMMAND ${train} -DSTEP=finish -P ${script}
    COMMAND ${CMAKE_COMMAND} -E touch ${picpull_pgo_stamp}
    DEPENDS ${runs}
    VERBATIM)
  add_custom_target(picpull_profile DEPENDS ${picpull_pgo_stamp})
endif()

function(picpull_pgo)
  foreach(t IN LISTS ARGN)
    if(PICPULL_PGO_GENERATE)
      target_compile_options(${t} PRIVATE -fprofile-generate=${PICPULL_PGO_GENERATE}
        -fprofile-update=prefer-atomic -fprofile-prefix-path=${PROJECT_BINARY_DIR})
      target_link_options(${t} PRIVATE -fprofile-generate=${PICPULL_PGO_GENERATE})
    elseif(PICPULL_PGO)
      # Code the training never runs (the real-time clock, the host's
      # serial devices, most error paths) keeps the ordinary optimisation
      # rather than being made small. Loops are neither unrolled nor
      # peeled, as the profile would have them: the inner loop runs no
      # faster for it, and the program's code, which counts in the memory
      # it occupies, stays about the size it has without a profile.
      target_compile_options(${t} PRIVATE -fprofile-use=${picpull_pgo_dir}/profile
        -fprofile-partial-training -fno-unroll-loops -fno-peel-loops -fprofile-prefix-path=${PROJECT_BINARY_DIR}
        -Wno-error=coverage-mismatch -Wno-error=missing-profile)
      add_dependencies(${t} picpull_profile)
      get_target_property(sources ${t} SOURCES)
      get_target_property(dir ${t} SOURCE_DIR)
      set(files)
      foreach(s IN LISTS sources)
        get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
        list(APPEND files ${s})
      endforeach()
      set_property(SOURCE ${files} TARGET_DIRECTORY ${t} APPEND PROPERTY OBJECT_DEPENDS ${picpull_pgo_stamp})
    endif()
  endforeach()
endfunction()
