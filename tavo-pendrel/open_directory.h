#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace pendrel {

// One entry of a directory read through its descriptor, typed by the entry
// itself (DT_UNKNOWN where the file system does not say).
struct Listed {
  std::string name;
  unsigned char type;
};

// The entries of the open directory `directory` (without "." and ".."),
// sorted by name in byte order, read from its start. `path` names it in
// messages.
common::Result<std::vector<Listed>> listOpenDirectory(int directory, const std::string& path);

// `name` joined to the directory `directory` ("" for none).
inline std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace pendrel
