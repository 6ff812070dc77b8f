// picpull: fetches the pictures, or their thumbnails, from a camera on the
// first serial port into the current directory.
#include "app/cmdline.h"
#include "platform/process.h"
#ifdef PICPULL_VIRTUAL_PC
#include "launch/virtual_pc.h"
#endif

int main(int argc, char** argv) {
  PrepareProcess();
#ifdef PICPULL_VIRTUAL_PC
  ConfigureVirtualPc();
#endif
  Exit(RunPicpull(argc, argv));
}
