/*
 * Gives tests the exact usage message as one string, so the binary's printed usage can be compared
 * with it character for character; only the program name changes.
 */
#pragma once

#include <string>

namespace tavo_session::test_text {

// The usage text that tavo-session prints, run as `program`, word for word.
inline std::string usageText(const std::string& program) {
  // Options are listed in letter order. Options that take a value show their type on one line and
  // a tab-indented description on the next. The bare flags -p and -v put a tab and the description
  // on the same line.
  return "Usage: " + program +
         " <options> <program> <program-args>\n"
         "\n"
         "Ostrel Brevit process session.\n"
         "\n"
         "Options:\n"
         "  -a string\n"
         "    \tThe HTTP listen address. (default \"127.0.0.1:9999\")\n"
         "  -b value\n"
         "    \tBreadcrumb data as key:value. Logged before child process is launched.\n"
         "  -d string\n"
         "    \tThe directory to write stdout/stderr output files.\n"
         "  -f int\n"
         "    \tSpecifies how often process usage is measured. (default 1)\n"
         "  -g int\n"
         "    \tTime between sending SIGINT and SIGKILL to the child process. Zero skips SIGINT.\n"
         "  -i int\n"
         "    \tMaximum time between observed pings before self-destruction. Zero disables "
         "idle-check.\n"
         "  -p\tWhether the session should write the session and child PIDs to fd/3\n"
         "  -t string\n"
         "    \tThe time that the job was originally started.\n"
         "  -v\tVerbose output.\n";
}

}  // namespace tavo_session::test_text
