#pragma once

#include <string>

namespace common {

// The lower-case description of a signal as it appears in messages such as
// "Received signal: %s" and "signal: killed": "interrupt", "killed",
// "terminated", "segmentation fault"... A number without a description
// gives "signal N".
std::string signalDescription(int signal);

}  // namespace common
