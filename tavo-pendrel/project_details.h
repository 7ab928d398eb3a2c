#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace pendrel {

// The part of the render tool's project description that the driver reads.
struct ProjectDetails {
  struct Project {
    std::string outputDir;            // "output-dir"
    std::vector<std::string> render;  // "render"
  };
  struct Config {
    Project project;
  };
  Config config;
};

// Decodes the whole of `text` as one JSON value. Keys match their field
// without regard to letter case; a null leaves the field empty; a value of
// another JSON type, or anything after the value, is an error.
common::Result<ProjectDetails> decodeProjectDetails(const std::string& text);

}  // namespace pendrel
