/*
 * Decodes a JSON project description into ProjectDetails, keeping only config.project.output-dir
 * and config.project.render. decodeProjectDetails parses the whole text, then descends through
 * config and project with eachMember, which hands each non-null member whose key matches exactly
 * or by ASCII case folding to a lambda. decodeProject fills the two fields from those lambdas. Any
 * type mismatch returns an error naming the dotted path, the expected kind and the JSON type
 * found, and the first error ends the walk.
 */
#include "tavo-pendrel/project_details.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pendrel {
namespace {

using Json = nlohmann::ordered_json;

// Folds only ASCII A–Z, so any other byte, non-ASCII UTF-8 included, must match exactly; the size
// check first keeps std::equal from reading past the end of b.
bool foldedEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// For example, path "config.project.output-dir" with the number 3 gives "cannot decode project
// details: config.project.output-dir: expected a string, got number".
common::Error typeError(const std::string& path, const Json& value, const char* wanted) {
  return common::Error("cannot decode project details: " + path + ": expected " + wanted + ", got " +
                       value.type_name());
}

// Calls `field` for every member whose key names `name`: exact matches and
// case-insensitive ones alike, in document order, so a later one overrides
// an earlier one. A null member is skipped; it leaves the field as it is.
template <typename Field>
common::Status eachMember(const Json& object, const std::string& name, Field field) {
  for (const auto& [key, value] : object.items()) {
    // The exact comparison is a cheap first test; the folded one lets "OUTPUT-DIR" reach the same
    // field.
    if (key != name && !foldedEqual(key, name)) continue;
    if (value.is_null()) continue;
    common::Status status = field(value);
    // The first failing member stops the walk, so later members are not looked at.
    if (!status) return status;
  }
  return {};
}

common::Status decodeProject(const Json& value, ProjectDetails::Project& project) {
  if (!value.is_object()) return typeError("config.project", value, "an object");
  // Each matching member overwrites outputDir, so the last non-null one in document order wins.
  common::Status status = eachMember(value, "output-dir", [&](const Json& member) -> common::Status {
    if (!member.is_string()) return typeError("config.project.output-dir", member, "a string");
    project.outputDir = member.get<std::string>();
    return {};
  });
  if (!status) return status;
  return eachMember(value, "render", [&](const Json& member) -> common::Status {
    if (!member.is_array()) return typeError("config.project.render", member, "a list");
    // The list is replaced by each matching member and sized to it first, so a null element keeps
    // an empty string at its index: ["a.md", null] gives {"a.md", ""}.
    project.render.assign(member.size(), std::string());
    for (std::size_t i = 0; i < member.size(); ++i) {
      if (member[i].is_null()) continue;
      // A non-string element fails the whole decode even though earlier elements were already
      // stored.
      if (!member[i].is_string()) return typeError("config.project.render", member[i], "a string");
      project.render[i] = member[i].get<std::string>();
    }
    return {};
  });
}

}  // namespace

common::Result<ProjectDetails> decodeProjectDetails(const std::string& text) {
  Json document;
  try {
    // Whitespace around the value is accepted; trailing text or a second value makes parse throw,
    // which becomes an error.
    document = Json::parse(text);
  } catch (const Json::exception& error) {
    return common::Error(std::string("cannot decode project details: ") + error.what());
  }
  ProjectDetails details;
  // A document that is just null decodes to empty details, not an error.
  if (document.is_null()) return details;
  if (!document.is_object()) return typeError("project details", document, "an object");
  common::Status status = eachMember(document, "config", [&](const Json& config) -> common::Status {
    if (!config.is_object()) return typeError("config", config, "an object");
    return eachMember(config, "project",
                      [&](const Json& project) { return decodeProject(project, details.config.project); });
  });
  if (!status) return std::move(status).error();
  return details;
}

}  // namespace pendrel
