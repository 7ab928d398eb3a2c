// Any bytes as a project's _pendrel.yml, through the driver's own path:
// loadYaml, updateProjectConfiguration, writeYaml. Loading may fail but
// never crash, and holds no more memory at once than the text and the
// budgets allow (checkPeak). A tree that loads stays within the reader's
// budgets, however its aliases expand: at most kMaxNodes nodes, kMaxDepth
// levels, and a charged cost of at most kMaxWrittenBytes. Trees charged up to 1 MiB go
// through the rest: every string read is UTF-8, the written form is no
// larger than that charge, and the tree is updated as the driver does (the
// choice of output directory and render list follows the input's length):
//   - the update changes project.output-dir and project.render only, or
//     refuses a tree whose top or project is not a plain (untagged) mapping
//     with the driver's messages;
//   - what we write reads back as the tree we wrote, with every mapping's
//     keys in the writer's order and every scalar of the same type, tags and
//     binary bytes included;
//   - writing the tree read back gives the same bytes again.
// A tree that the update refuses is written and read back the same way.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/pendrel/allocation_meter.h"
#include "tavo-pendrel/project.h"
#include "yaml/node.h"
#include "yaml/reader.h"
#include "yaml/writer.h"

namespace {

using yaml::YamlNode;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "YAML property failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Aliases expand into copies, up to the reader's own caps of 200,000 nodes
// and 64 MiB written; writing, updating and re-reading trees that large
// would slow the search to a crawl (a second or more each) without reaching
// code that smaller trees do not. Their budgets are still checked.
constexpr std::size_t kRoundTripNodeLimit = 20'000;
constexpr std::uint64_t kThoroughCheckBytes = 1u << 20;

std::size_t countNodes(const YamlNode& node) {
  std::size_t count = 1;
  for (const auto& item : node.items()) count += countNodes(item);
  for (const auto& [key, value] : node.entries()) count += countNodes(key) + countNodes(value);
  return count;
}

// Lists and mappings nested in `node`, itself included.
int height(const YamlNode& node) {
  int deepest = 0;
  for (const auto& item : node.items()) deepest = std::max(deepest, height(item));
  for (const auto& [key, value] : node.entries()) deepest = std::max({deepest, height(key), height(value)});
  const bool collection = node.kind() == YamlNode::Kind::list || node.kind() == YamlNode::Kind::mapping;
  return collection ? deepest + 1 : deepest;
}

// However its aliases expand, a tree that loads is bounded. Returns the
// cost the reader charged for it.
yaml::ParseCost checkBudgets(std::string_view content, const YamlNode& loaded) {
  yaml::ParseCost cost;
  auto direct = yaml::parseYaml(std::string(content), &cost);
  check(direct.ok(), "the reader refuses text that loadYaml loaded");
  // An empty document is one null node that no event charged.
  check(cost.nodes <= yaml::kMaxNodes && countNodes(loaded) <= std::max<std::size_t>(cost.nodes, 1),
        "more nodes than the budget");
  check(height(loaded) <= yaml::kMaxDepth, "nested deeper than the budget");
  check(cost.writtenBytes <= yaml::kMaxWrittenBytes, "charged more than the budget");
  return cost;
}

// The charge bounds what the writer writes, node by node, so a tree within
// it is within the budget when written.
void checkWrittenWithinCharge(const YamlNode& loaded, const yaml::ParseCost& cost) {
  const std::size_t written = yaml::writeYaml(loaded).size();
  if (written > cost.writtenBytes) {
    fail("written larger than charged", std::to_string(written) + " > " + std::to_string(cost.writtenBytes));
  }
}

// The tree as the writer lays it out: the entries of every mapping in value
// position sorted by key. Mappings used as keys are written in their own
// order, so they stay as they are.
YamlNode inWriterOrder(const YamlNode& node) {
  YamlNode ordered = node;
  if (node.kind() == YamlNode::Kind::list) {
    std::vector<YamlNode> items;
    for (const auto& item : node.items()) items.push_back(inWriterOrder(item));
    ordered.mutableItems() = std::move(items);
  } else if (node.kind() == YamlNode::Kind::mapping) {
    std::vector<YamlNode::Entry> sorted;
    for (const auto* entry : yaml::sortedEntries(node)) sorted.emplace_back(entry->first, inWriterOrder(entry->second));
    ordered.mutableEntries() = std::move(sorted);
  }
  return ordered;
}

// What loading may hold allocated at once. The tree shares what an anchor
// holds with its aliases, so its memory follows the text (its nodes, the
// bytes of its scalars, the reader's stacks for its nesting); merge keys
// copy entries, which the node budget bounds as it charges every alias in
// full. Copies of anchored nodes took memory by the square of their
// nesting, far past this.
constexpr std::size_t kPeakPerInputByte = 512;
constexpr std::size_t kPeakPerChargedNode = 64;
constexpr std::size_t kPeakBase = 256u << 10;

void checkPeak(std::size_t peak, std::size_t size, std::size_t chargedNodes) {
  const std::size_t bound = kPeakPerInputByte * size + kPeakPerChargedNode * chargedNodes + kPeakBase;
  if (peak > bound) {
    fail("loading held more memory than its text and budgets allow",
         std::to_string(peak) + " bytes at once, " + std::to_string(bound) + " allowed for " + std::to_string(size) +
             " bytes charged " + std::to_string(chargedNodes) + " nodes");
  }
}

// The driver reads the project file by name; a memory file gives it one.
std::string asFile(std::string_view content) {
  static const int kFd = memfd_create("_pendrel.yml", MFD_CLOEXEC);
  check(kFd >= 0, "memfd_create");
  check(::ftruncate(kFd, 0) == 0, "ftruncate");
  check(::pwrite(kFd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()),
        "pwrite");
  return "/proc/self/fd/" + std::to_string(kFd);
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = byte(i + k);
      if (k == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool allStringsUtf8(const YamlNode& node) {
  if (node.kind() == YamlNode::Kind::string && !isUtf8(node.string())) return false;
  for (const auto& item : node.items()) {
    if (!allStringsUtf8(item)) return false;
  }
  for (const auto& [key, value] : node.entries()) {
    if (!allStringsUtf8(key) || !allStringsUtf8(value)) return false;
  }
  return true;
}

void checkRoundTrip(const YamlNode& tree) {
  if (countNodes(tree) > kRoundTripNodeLimit) return;
  const std::string written = yaml::writeYaml(tree);
  auto reread = yaml::parseYaml(written);
  if (!reread) fail("what we wrote does not load", reread.error().message() + "\n" + written);
  if (!(*reread == inWriterOrder(tree))) {
    fail("what we wrote reads back as another tree",
         "wrote: " + yaml::dumpYaml(tree) + "\nread: " + yaml::dumpYaml(*reread) + "\ntext:\n" + written);
  }
  const std::string again = yaml::writeYaml(*reread);
  if (again != written) fail("writing the tree read back gives other bytes", written + "---\n" + again);
}

struct Update {
  std::string outputDir;
  std::vector<std::string> renderList;
};

// The driver's calls: "_output" or in place (empty), with or without a
// target file as the render list.
Update chooseUpdate(std::size_t size) {
  switch (size % 4) {
    case 0: return {"_output", {}};
    case 1: return {"_output", {"report.qmd"}};
    case 2: return {"", {}};
    default: return {"", {"index.md"}};
  }
}

// Everything but project.output-dir and project.render stays as it was.
void checkUpdate(const YamlNode& loaded, const Update& update, const YamlNode& updated) {
  YamlNode before = loaded.kind() == YamlNode::Kind::null ? YamlNode::makeMapping() : loaded;
  YamlNode after = updated;
  check(after.isPlainMapping(), "the updated tree is not a plain mapping");
  YamlNode* project = after.find("project");
  check(project != nullptr && project->isPlainMapping(), "the updated tree has no plain project mapping");
  const YamlNode outputDirKey = YamlNode::makeString("output-dir");
  const YamlNode renderKey = YamlNode::makeString("render");
  const YamlNode* outputDir = project->find(outputDirKey);
  if (update.outputDir.empty()) {
    check(outputDir == nullptr, "output-dir survived an in-place update");
  } else {
    check(outputDir != nullptr && *outputDir == YamlNode::makeString(update.outputDir),
          "output-dir is not the one set");
  }
  YamlNode* projectBefore = before.find("project");
  if (!update.renderList.empty()) {
    const YamlNode* render = project->find(renderKey);
    check(render != nullptr && render->kind() == YamlNode::Kind::list &&
              render->items().size() == update.renderList.size() &&
              render->items()[0] == YamlNode::makeString(update.renderList[0]),
          "render is not the list set");
  } else {
    const YamlNode* renderBefore = projectBefore ? projectBefore->find(renderKey) : nullptr;
    const YamlNode* render = project->find(renderKey);
    check((renderBefore == nullptr) == (render == nullptr) &&
              (render == nullptr || *render == *renderBefore),
          "render changed without a render list");
  }
  project->erase(outputDirKey);
  project->erase(renderKey);
  if (projectBefore == nullptr) {
    check(project->entries().empty(), "a new project mapping holds more than the update's keys");
    after.erase(YamlNode::makeString("project"));
  } else {
    projectBefore->erase(outputDirKey);
    projectBefore->erase(renderKey);
  }
  check(after == before, "the update changed other keys");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string path = asFile(content);
  std::size_t peak = 0;
  auto loaded = [&] {
    fuzzing::AllocationMeter meter;
    auto tree = pendrel::loadYaml(path);
    peak = meter.peak();
    return tree;
  }();
  if (!loaded) {
    check(loaded.error().message().starts_with("cannot parse Pendrel YAML: "), "load error text");
    checkPeak(peak, size, yaml::kMaxNodes);
    return 0;
  }
  const yaml::ParseCost cost = checkBudgets(content, *loaded);
  checkPeak(peak, size, cost.nodes);
  if (cost.writtenBytes > kThoroughCheckBytes) return 0;
  check(allStringsUtf8(*loaded), "a string read is not UTF-8");
  checkWrittenWithinCharge(*loaded, cost);
  const Update update = chooseUpdate(size);
  auto updated = pendrel::updateProjectConfiguration(*loaded, update.outputDir, update.renderList);
  if (!updated) {
    const std::string& message = updated.error().message();
    if (loaded->kind() != YamlNode::Kind::null && !loaded->isPlainMapping()) {
      check(message == "unexpected top-level YAML structure: not a map", "top-level error text");
    } else {
      const YamlNode* project = loaded->isPlainMapping() ? loaded->find("project") : nullptr;
      check(project != nullptr && !project->isPlainMapping(), "an acceptable tree was refused");
      check(message == "unexpected YAML project structure: not a map", "project error text");
    }
    checkRoundTrip(*loaded);
    return 0;
  }
  checkUpdate(*loaded, update, *updated);
  checkRoundTrip(*updated);
  return 0;
}
