# Debian's build flags (PICPULL_DEBIAN_FLAGS, which the release preset
# sets): CMAKE_CXX_FLAGS becomes dpkg-buildflags' CPPFLAGS and CXXFLAGS,
# CMAKE_EXE_LINKER_FLAGS its LDFLAGS, asked from the top of the tree, whose
# path the flags map to ".", with DEB_BUILD_MAINT_OPTIONS=hardening=+all
# unless that is set. Less -g: the package is stripped and has no debug
# package, and debug information makes the tree's build about 40% more
# expensive. Each configuration sets them afresh, over what the two held;
# without dpkg-buildflags they stay as they are. Included before project(),
# so that the compiler's own checks see them too.

option(PICPULL_DEBIAN_FLAGS "Take the compiler's and linker's flags from dpkg-buildflags" OFF)
if(NOT PICPULL_DEBIAN_FLAGS)
  return()
endif()
find_program(picpull_dpkg_buildflags dpkg-buildflags NO_CACHE)
if(NOT picpull_dpkg_buildflags)
  message(STATUS "No dpkg-buildflags: built without Debian's build flags")
  return()
endif()

set(picpull_deb_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
if(picpull_deb_options STREQUAL "")
  set(picpull_deb_options hardening=+all)
endif()
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${picpull_deb_options}
      ${picpull_dpkg_buildflags} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE picpull_deb_${kind}
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
string(REPLACE " -g " " " picpull_deb_cxx " ${picpull_deb_CPPFLAGS} ${picpull_deb_CXXFLAGS} ")
string(STRIP "${picpull_deb_cxx}" picpull_deb_cxx)
set(CMAKE_CXX_FLAGS "${picpull_deb_cxx}" CACHE STRING "Flags used by the CXX compiler during all build types." FORCE)
set(CMAKE_EXE_LINKER_FLAGS "${picpull_deb_LDFLAGS}" CACHE STRING
  "Flags used by the linker during all build types." FORCE)
