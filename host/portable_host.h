// Force-included into every file of the program and camsim when built with
// PICPULL_PORTABLE_HOST: the calls and names that only Linux or its C
// library has are poisoned, so that using one is an error at compile time
// on Linux too, as it would be on macOS or a BSD. The C headers that
// declare them come first (a poisoned name is an error even inside a
// system header); a header that declares nothing else, such as
// <sys/prctl.h> or <malloc.h>, is an error to include at all.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Waits and signals.
#pragma GCC poison ppoll epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait signalfd eventfd
#pragma GCC poison timerfd_create timerfd_settime clock_nanosleep sigisemptyset sigandset sigorset
#pragma GCC poison pthread_sigqueue tgkill gettid
// The process and its memory.
#pragma GCC poison prctl malloc_trim malloc_usable_size mallinfo mallinfo2 mremap memfd_create
#pragma GCC poison program_invocation_name program_invocation_short_name secure_getenv
#pragma GCC poison sched_getaffinity sched_setaffinity get_nprocs getauxval
// Descriptors, files and streams.
#pragma GCC poison fopencookie cookie_io_functions_t pipe2 dup3 accept4 sendfile splice tee vmsplice
#pragma GCC poison fallocate statx renameat2 syncfs get_current_dir_name canonicalize_file_name
#pragma GCC poison euidaccess eaccess ptsname_r inotify_init inotify_init1 inotify_add_watch
// Strings the GNU way.
#pragma GCC poison strchrnul mempcpy rawmemchr memrchr strverscmp
