/*
 * Compares exactly, so unset, empty or "OFF" all leave the fast paths on.
 */
#include "virtualpc/fast_paths/fast_paths.h"

#include <cstdlib>
#include <cstring>

namespace virtualpc {

bool FastPathsWanted() {
  const char* value = getenv("PICPULL_FAST_PATHS");
  return !value || strcmp(value, "off") != 0;
}

}  // namespace virtualpc
