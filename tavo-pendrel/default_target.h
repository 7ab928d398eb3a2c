#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "tavo-pendrel/logger.h"
#include "tavo-pendrel/output_copy.h"

namespace pendrel {

// The regular files of a listing, in the listing's order.
std::vector<DirEntry> filterRegularDirEntries(const std::vector<DirEntry>& entries);

// The file of `outputDirectory` that should open by default: for each file of
// `renderList`, its base name with ".html", else the first file with the same
// base; then index.html, the first "index." file, the first ".html" file, the
// first file of all. Only regular files at the top level count.
common::Result<std::string> determineDefaultTarget(const std::string& outputDirectory,
                                                   const std::vector<std::string>& renderList);

// Writes the default target's name, without a line end, to `.index` in
// `outputDirectory`.
common::Status recordDefaultTarget(const Logger& logger, const Logger& debug, const std::string& outputDirectory,
                                   const std::vector<std::string>& renderList);

}  // namespace pendrel
