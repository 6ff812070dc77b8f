// The C++ library's headers were configured on a GNU system and ask for
// its <features.h> first. On the bare PC the C library is newlib, which
// keeps the same feature macros in <sys/features.h>; it is no GNU C
// library, whatever version the headers ask about.
#pragma once

#include <sys/features.h>

#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
