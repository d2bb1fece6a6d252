/*
 * Runs the extractor on the native platform and calls hold_console before returning its exit
 * status.
 */
#include "extractor/extractor.h"

int main(int argc, char** argv) {
  dat::Platform& os = dat::native_platform();
  const int status = dat::run_extractor(os, argc, argv);
  os.hold_console();
  return status;
}
