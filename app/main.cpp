// picpull: fetches the pictures, or their thumbnails, from a camera on the
// first serial port into the current directory.
#include "app/cmdline.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  PrepareProcess();
  Exit(RunPicpull(argc, argv));
}
