/*
 * Runs the packer on the native platform, holding the console before returning its status.
 */
#include "packer/packer.h"

int main(int argc, char** argv) {
  dat::Platform& os = dat::native_platform();
  const int status = dat::run_packer(os, argc, argv);
  os.hold_console();
  return status;
}
