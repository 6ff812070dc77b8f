// The <features.h> that the C++ library's headers, configured on a GNU
// system, ask for: newlib's <sys/features.h>, and no GNU C library of any
// version.
#pragma once

#include <sys/features.h>

#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
