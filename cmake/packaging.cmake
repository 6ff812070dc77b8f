# The Debian package: `cpack -G DEB` in a release tree (scripts/package)
# gives picpull_VERSION_ARCH.deb with the three programs, camsim,
# picpull-trace, the manual page under each program's name, camsim's and
# picpull-trace's, the camera's document, and
# the package's copyright and changelog.

include(GNUInstallDirs)

# Compresses IN into OUT at build time, as Debian installs manual pages and
# changelogs. -n: no name or time stamp in the archive, so that its bytes
# depend only on the text.
function(picpull_gzip in out)
  get_filename_component(dir ${out} DIRECTORY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${in} ${out}
    DEPENDS ${in}
    VERBATIM)
endfunction()

# The manual page, and one link to it per program. The links are made in the
# build tree and installed as links: a link made by install code at install
# time would miss the staging folder cpack installs into.
set(PICPULL_MAN_DIR ${PROJECT_BINARY_DIR}/man)
picpull_gzip(${PROJECT_SOURCE_DIR}/docs/picpull.1 ${PICPULL_MAN_DIR}/picpull.1.gz)
set(PICPULL_MAN_LINKS)
set(PICPULL_MAKE_LINKS)
foreach(v IN LISTS PICPULL_PROGRAMS)
  list(APPEND PICPULL_MAN_LINKS ${PICPULL_MAN_DIR}/picpull${v}.1.gz)
  list(APPEND PICPULL_MAKE_LINKS COMMAND ${CMAKE_COMMAND} -E create_symlink picpull.1.gz ${PICPULL_MAN_DIR}/picpull${v}.1.gz)
endforeach()
add_custom_command(
  OUTPUT ${PICPULL_MAN_LINKS}
  ${PICPULL_MAKE_LINKS}
  DEPENDS ${PICPULL_MAN_DIR}/picpull.1.gz
  VERBATIM)
picpull_gzip(${PROJECT_SOURCE_DIR}/docs/camsim.1 ${PICPULL_MAN_DIR}/camsim.1.gz)
picpull_gzip(${PROJECT_SOURCE_DIR}/docs/picpull-trace.1 ${PICPULL_MAN_DIR}/picpull-trace.1.gz)
install(FILES ${PICPULL_MAN_DIR}/picpull.1.gz ${PICPULL_MAN_LINKS} ${PICPULL_MAN_DIR}/camsim.1.gz
  ${PICPULL_MAN_DIR}/picpull-trace.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What Debian asks of every package's documentation folder, the camera's
# document, which the manual pages name, and the trace's format (compressed, as Debian
# compresses documents of more than a few KiB).
set(PICPULL_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
picpull_gzip(${PROJECT_SOURCE_DIR}/cmake/changelog ${PICPULL_DOC_DIR}/changelog.gz)
picpull_gzip(${PROJECT_SOURCE_DIR}/docs/camera.md ${PICPULL_DOC_DIR}/camera.md.gz)
picpull_gzip(${PROJECT_SOURCE_DIR}/docs/trace.md ${PICPULL_DOC_DIR}/trace.md.gz)

# The copyright file in Debian's machine-readable form, with the licence of
# LICENSE: its notice gives the Copyright field, its paragraphs the
# License paragraph (each line indented, a blank one as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE picpull_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT picpull_license MATCHES "\nCopyright [(]c[)] ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\" followed by the licence's text")
endif()
set(PICPULL_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" picpull_license)
string(REPLACE "\n\n" "\n.\n" picpull_license "${picpull_license}")
string(REPLACE "\n" "\n " PICPULL_LICENSE " ${picpull_license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PICPULL_DOC_DIR}/copyright @ONLY)

install(FILES ${PICPULL_DOC_DIR}/copyright ${PICPULL_DOC_DIR}/changelog.gz ${PICPULL_DOC_DIR}/camera.md.gz
  ${PICPULL_DOC_DIR}/trace.md.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Stripped as Debian strips, when the install strips (cpack does): the
# compilers' .comment section goes too.
set(picpull_stripped camsim picpull-trace)
foreach(v IN LISTS PICPULL_PROGRAMS)
  list(APPEND picpull_stripped picpull${v})
endforeach()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${picpull_stripped})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

add_custom_target(picpull_install_docs ALL DEPENDS ${PICPULL_MAN_LINKS} ${PICPULL_MAN_DIR}/camsim.1.gz
  ${PICPULL_MAN_DIR}/picpull-trace.1.gz
  ${PICPULL_DOC_DIR}/changelog.gz ${PICPULL_DOC_DIR}/camera.md.gz ${PICPULL_DOC_DIR}/trace.md.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME picpull)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fetch pictures from a digital camera on a serial line")
set(CPACK_PACKAGE_DESCRIPTION "\
picpull fetches the pictures, or their thumbnails, from a digital camera on
a serial line and stores each as a file in the current directory. It comes
as three programs, picpull57, picpull115 and picpull38, which differ in the
line speed they switch the camera to.
.
camsim, a simulated camera, serves a sample card or a folder of pictures on
a pseudo-terminal or a serial device, for trying picpull without a camera.
.
picpull-trace reads a line trace of a run (PICPULL_TRACE) as the camera
protocol: the exchanges one a line, a summary, or a check of the program's
side.")
set(PICPULL_MAINTAINER "picpull developers <picpull@example.org>"
  CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PICPULL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross tree's package is of its toolchain's architecture
# (cmake/toolchains/); any other tree's, of the machine's (cpack asks dpkg).
if(PICPULL_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PICPULL_DEB_ARCH})
endif()
# Dependencies from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package and cpack's staging folder, apart from the rest of the tree.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
