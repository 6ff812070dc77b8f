# The program's own sources, for the virtual PC's build and the bare PC's
# alike: the serial line driver, and the camera protocol with the
# application, which each program compiles with its configuration from
# build/.
get_filename_component(picpull_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(PICPULL_PROGRAMS 57 115 38)
set(PICPULL_SERIAL_SOURCES
  ${picpull_top}/serial/port.cpp
  ${picpull_top}/serial/receive.cpp
  ${picpull_top}/serial/stream.cpp)
set(PICPULL_PROGRAM_SOURCES
  ${picpull_top}/camera/packets.cpp
  ${picpull_top}/camera/link.cpp
  ${picpull_top}/camera/reply.cpp
  ${picpull_top}/camera/pending_file.cpp
  ${picpull_top}/camera/transfer.cpp
  ${picpull_top}/camera/pictures.cpp
  ${picpull_top}/camera/thumbnails.cpp
  ${picpull_top}/app/range.cpp
  ${picpull_top}/app/cmdline.cpp)
set(PICPULL_PROGRAM_MAIN ${picpull_top}/app/main.cpp)
