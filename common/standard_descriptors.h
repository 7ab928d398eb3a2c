#pragma once

#include "common/error.h"

namespace common {

// Puts the null device on every one of descriptors 0, 1 and 2 that is closed,
// without close-on-exec, so that a child inherits it there. Call it first in
// main, before anything opens a descriptor: the kernel hands out the lowest
// free number, so a closed standard descriptor would otherwise be taken by
// whatever the program opens next (an eventfd, a pipe end, an output file),
// and a child that inherits that number as its standard input or output
// would read or write into the program's own machinery. Descriptor 0 is
// opened for reading, 1 and 2 for writing.
//
// Fails only when the null device cannot be opened; the numbers it could
// not hold are then still closed.
Status holdClosedStandardDescriptors();

}  // namespace common
