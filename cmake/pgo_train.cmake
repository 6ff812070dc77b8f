# The training run of the profile-guided release build (cmake/pgo.cmake):
#
#   cmake -DDIR=TRAINING_DIR -DPROGRAMS="PROGRAM;..." -P pgo_train.cmake
#
# Each instrumented program downloads the sample card on the virtual clock,
# the full pictures and then the thumbnails, each in an empty folder under
# DIR/run; the profile goes to DIR/profile, emptied first, as counts merge
# into what a profile file already holds. Everything stays under DIR. The
# stamp DIR/profile.stamp is written last, only after every run succeeded.

if(NOT DIR OR NOT PROGRAMS)
  message(FATAL_ERROR "usage: cmake -DDIR=TRAINING_DIR -DPROGRAMS=PROGRAM;... -P pgo_train.cmake")
endif()

set(profile ${DIR}/profile)
set(runs ${DIR}/run)
set(stamp ${DIR}/profile.stamp)
file(REMOVE ${stamp})
file(REMOVE_RECURSE ${profile} ${runs})
file(MAKE_DIRECTORY ${profile} ${runs})

# The sample card on the virtual clock, whatever the caller's environment
# says: no other camera, clock, keys or trace, and the profile goes where
# the instrumented objects name it.
foreach(name PICPULL_CAMERA PICPULL_CLOCK PICPULL_KEYS PICPULL_TRACE PICPULL_COM1_BASE
    GCOV_PREFIX GCOV_PREFIX_STRIP)
  unset(ENV{${name}})
endforeach()
set(ENV{PICPULL_COM1} camera)

foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  foreach(mode pictures thumbnails)
    set(args)
    if(mode STREQUAL "thumbnails")
      set(args -T)
    endif()
    set(run ${runs}/${name}-${mode})
    file(MAKE_DIRECTORY ${run}/files)
    # The keyboard reads an empty file: nobody types during the training.
    execute_process(
      COMMAND ${program} ${args}
      WORKING_DIRECTORY ${run}/files
      INPUT_FILE /dev/null
      OUTPUT_FILE ${run}/out
      ERROR_FILE ${run}/err
      RESULT_VARIABLE status
      TIMEOUT 300)
    if(NOT status STREQUAL "0")
      file(READ ${run}/err err)
      message(FATAL_ERROR "The profile's training run failed: ${name} ${args} on the sample card "
        "ended with ${status} (in ${run}); its standard error:\n${err}")
    endif()
    file(GLOB stored ${run}/files/*)
    if(NOT stored)
      message(FATAL_ERROR "The profile's training run failed: ${name} ${args} stored no file (in ${run})")
    endif()
    # Only the profile matters; the pictures would take room for nothing.
    file(REMOVE_RECURSE ${run}/files)
  endforeach()
endforeach()

file(GLOB counts ${profile}/*.gcda)
if(NOT counts)
  message(FATAL_ERROR "The profile's training run left no profile in ${profile}")
endif()
file(TOUCH ${stamp})
