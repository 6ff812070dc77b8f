# The training runs of the profile-guided release build (cmake/pgo.cmake),
# in three steps, so that the build runs the downloads side by side:
#
#   cmake -DDIR=TRAINING_DIR -DSTEP=clear -P pgo_train.cmake
#   cmake -DDIR=TRAINING_DIR -DSTEP=run -DPROGRAM=PATH -DMODE=pictures|thumbnails -P pgo_train.cmake
#   cmake -DDIR=TRAINING_DIR -DSTEP=finish -P pgo_train.cmake
#
# clear empties the profile DIR/profile (counts merge into what a profile
# file already holds, and a profile of older code would not match) and the
# runs' folders under DIR/run. Each run downloads the sample card on the
# virtual clock with an instrumented program, the full pictures or the
# thumbnails, in an empty folder of its own; the programs merge their counts
# into the shared profile files under a lock. finish checks that a profile
# was left. Everything stays under DIR. A failed run removes the clear
# step's stamp, so that the next build starts again from an empty profile.

if(NOT DIR OR NOT STEP)
  message(FATAL_ERROR "usage: cmake -DDIR=TRAINING_DIR -DSTEP=clear|run|finish ... -P pgo_train.cmake")
endif()

set(profile ${DIR}/profile)
set(runs ${DIR}/run)
set(cleared ${DIR}/cleared.stamp)

if(STEP STREQUAL "clear")
  file(REMOVE_RECURSE ${profile} ${runs})
  file(MAKE_DIRECTORY ${profile} ${runs})
  file(TOUCH ${cleared})
  return()
endif()

if(STEP STREQUAL "finish")
  file(GLOB counts ${profile}/*.gcda)
  if(NOT counts)
    file(REMOVE ${cleared})
    message(FATAL_ERROR "The profile's training left no profile in ${profile}")
  endif()
  return()
endif()

if(NOT STEP STREQUAL "run" OR NOT PROGRAM OR NOT MODE)
  message(FATAL_ERROR "pgo_train.cmake: unknown step ${STEP}, or no PROGRAM and MODE")
endif()

# The sample card on the virtual clock, whatever the caller's environment
# says: no other camera, clock, keys or trace, and the profile goes where
# the instrumented objects name it.
foreach(name PICPULL_CAMERA PICPULL_CLOCK PICPULL_KEYS PICPULL_TRACE PICPULL_COM1_BASE
    GCOV_PREFIX GCOV_PREFIX_STRIP)
  unset(ENV{${name}})
endforeach()
set(ENV{PICPULL_COM1} camera)

get_filename_component(name ${PROGRAM} NAME)
set(args)
if(MODE STREQUAL "thumbnails")
  set(args -T)
endif()
set(run ${runs}/${name}-${MODE})
file(REMOVE_RECURSE ${run})
file(MAKE_DIRECTORY ${run}/files)
# The keyboard reads an empty file: nobody types during the training.
execute_process(
  COMMAND ${PROGRAM} ${args}
  WORKING_DIRECTORY ${run}/files
  INPUT_FILE /dev/null
  OUTPUT_FILE ${run}/out
  ERROR_FILE ${run}/err
  RESULT_VARIABLE status
  TIMEOUT 300)
file(GLOB stored ${run}/files/*)
list(LENGTH stored count)
if(NOT status STREQUAL "0" OR count EQUAL 0)
  file(REMOVE ${cleared})
  file(READ ${run}/err err)
  message(FATAL_ERROR "The profile's training run failed: ${name} ${args} on the sample card "
    "ended with ${status}, ${count} files stored (in ${run}); its standard error:\n${err}")
endif()
# Only the profile matters; the pictures would take room for nothing.
file(REMOVE_RECURSE ${run}/files)
file(TOUCH ${run}/done.stamp)
