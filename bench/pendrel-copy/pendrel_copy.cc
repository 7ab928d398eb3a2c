// pendrel-copy SOURCE TARGET: copies the entries of SOURCE into the existing
// directory TARGET exactly as the render driver copies its render output
// (copyOutput), so that benchmarks can time the copy alone.
#include <cstdio>

#include "common/standard_descriptors.h"
#include "tavo-pendrel/output_copy.h"

int main(int argc, char** argv) {
  if (!common::holdClosedStandardDescriptors() || argc != 3) {
    std::fprintf(stderr, "usage: pendrel-copy SOURCE TARGET\n");
    return 2;
  }
  common::Status copied = pendrel::copyOutput(argv[1], argv[2]);
  if (!copied) {
    std::fprintf(stderr, "Error: %s\n", copied.error().message().c_str());
    return 1;
  }
  return 0;
}
