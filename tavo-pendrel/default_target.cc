/*
 * Chooses which top-level regular file of an output directory opens by default, and records its
 * name in a .index file there. determineDefaultTarget lists the directory once and keeps the
 * regular files in listing order. It then walks the preference chain from render-file matches down
 * to any file. recordDefaultTarget runs that choice and writes the result.
 */
#include "tavo-pendrel/default_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"

namespace pendrel {
namespace {

// The extension runs from the last dot after the last slash to the end.
std::string_view extensionOf(std::string_view name) {
  // Scans backwards so that a slash ends the search: "dir.d/file" has no extension, "a.tar.html"
  // has ".html", and ".index" is all extension with an empty base.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

std::string_view baseOf(std::string_view name) { return name.substr(0, name.size() - extensionOf(name).size()); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<DirEntry> filterRegularDirEntries(const std::vector<DirEntry>& entries) {
  std::vector<DirEntry> regular;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(regular),
               [](const DirEntry& entry) { return S_ISREG(entry.status.st_mode); });
  return regular;
}

common::Result<std::string> determineDefaultTarget(const std::string& outputDirectory,
                                                   const std::vector<std::string>& renderList) {
  auto listing = listDirectory(outputDirectory);
  if (!listing) return std::move(listing).error();
  std::vector<std::string> names;
  for (const DirEntry& entry : filterRegularDirEntries(*listing)) names.push_back(entry.name);

  auto contains = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  // Render files are tried in order, and a later one only counts when the earlier ones matched
  // nothing. A path such as "sub/report.md" keeps its directory in the base, so it never matches
  // the slash-free listed names.
  for (const std::string& renderFile : renderList) {
    std::string_view base = baseOf(renderFile);
    std::string html = std::string(base) + ".html";
    if (contains(html)) return html;
    for (const std::string& name : names) {
      if (baseOf(name) == base) return name;
    }
  }
  if (contains("index.html")) return std::string("index.html");
  for (const std::string& name : names) {
    if (startsWith(name, "index.")) return name;
  }
  for (const std::string& name : names) {
    if (extensionOf(name) == ".html") return name;
  }
  if (!names.empty()) return names.front();
  return common::Error("cannot determine default target: " + outputDirectory);
}

common::Status recordDefaultTarget(const Logger& logger, const Logger& /*debug*/, const std::string& outputDirectory,
                                   const std::vector<std::string>& renderList) {
  auto target = determineDefaultTarget(outputDirectory, renderList);
  if (!target) return std::move(target).error();
  logger.printf("Recording default target: {}", *target);

  // Avoids a doubled slash; an empty directory puts .index in the working directory.
  std::string path = outputDirectory.empty() || outputDirectory.back() == '/' ? outputDirectory + ".index"
                                                                               : outputDirectory + "/.index";
  // O_TRUNC clears an older, longer name, so no tail of it remains.
  common::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return common::Error::fromErrno(errno, "open " + path);
  std::string_view rest = *target;
  // Loops because write may store fewer bytes than asked, or be interrupted before storing any.
  while (!rest.empty()) {
    ssize_t put = ::write(file.get(), rest.data(), rest.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "write " + path);
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  // release hands the descriptor over, so close's own error can be reported and the descriptor is
  // not closed twice.
  if (::close(file.release()) != 0) return common::Error::fromErrno(errno, "close " + path);
  return {};
}

}  // namespace pendrel
