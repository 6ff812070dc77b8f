// Allocation of blocks that may exceed 64 KB. The host's own allocator;
// tests can make allocations fail to reach the program's failure paths.
#pragma once

#include <cstddef>

void* FarMalloc(size_t size);
void* FarCalloc(size_t count, size_t size);
void* FarRealloc(void* block, size_t size);
void FarFree(void* block);
