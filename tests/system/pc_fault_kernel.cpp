// A bare-PC kernel for the tests of the exception report and of pcrun's
// bound: it writes a line, then does what its argument names: raises a CPU
// exception (undefined: an invalid opcode, divide: a division by zero,
// protection: a general protection fault, whose vector is also IRQ 5's),
// or hangs with interrupts off.
#include <cstdio>
#include <cstring>

extern "C" int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "";
  fputs("before the fault\n", stdout);
  if (strcmp(what, "undefined") == 0) asm volatile("ud2");
  if (strcmp(what, "divide") == 0) {
    volatile unsigned one = 1, zero = 0;
    printf("%u\n", one / zero);
  }
  // Selector 0x28 lies past the end of the kernel's GDT.
  if (strcmp(what, "protection") == 0) asm volatile("movw $0x28, %%ax; movw %%ax, %%ds" : : : "ax", "memory");
  if (strcmp(what, "hang") == 0) {
    for (;;) asm volatile("cli; hlt");
  }
  fputs("no such fault\n", stderr);
  return 1;
}
