// Memory on the bare PC: newlib's allocator, over the memory above the
// kernel (syscalls.cpp gives it out).
#include "platform/memory.h"

#include <cstdlib>

void* FarMalloc(size_t size) { return malloc(size); }
void* FarCalloc(size_t count, size_t size) { return calloc(count, size); }
void* FarRealloc(void* block, size_t size) { return realloc(block, size); }
void FarFree(void* block) { free(block); }
