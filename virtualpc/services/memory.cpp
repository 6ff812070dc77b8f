/*
 * Wraps the C heap, records the size last requested and can make chosen allocations fail on
 * demand.
 */
#include "platform/memory.h"

#include <cstdlib>

#include "virtualpc/machine.h"

namespace virtualpc {

namespace {

size_t g_lastAllocation = 0;
int g_allocSkip = 0;
int g_allocFail = 0;

bool AllocationFails() {
  if (g_allocFail <= 0) return false;
  // Skips are used up before failures: after FailAllocations(2, 1) two calls succeed, the third
  // fails and later ones succeed again. The three allocating functions share these counters.
  if (g_allocSkip > 0) {
    --g_allocSkip;
    return false;
  }
  --g_allocFail;
  return true;
}

void NoteAllocation(size_t size) { g_lastAllocation = size; }

}  // namespace

void FailAllocations(int skip, int count) {
  g_allocSkip = skip;
  g_allocFail = count;
}

size_t LastAllocationSize() { return g_lastAllocation; }

}  // namespace virtualpc

void* FarMalloc(size_t size) {
  if (virtualpc::AllocationFails()) return nullptr;
  virtualpc::NoteAllocation(size);
  return std::malloc(size);
}

void* FarCalloc(size_t count, size_t size) {
  if (virtualpc::AllocationFails()) return nullptr;
  virtualpc::NoteAllocation(count * size);
  return std::calloc(count, size);
}

void* FarRealloc(void* block, size_t size) {
  // An injected failure leaves block allocated and the recorded size unchanged.
  if (virtualpc::AllocationFails()) return nullptr;
  virtualpc::NoteAllocation(size);
  return std::realloc(block, size);
}

void FarFree(void* block) { std::free(block); }
