#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

// Path arithmetic on text alone: none of these look at the file system, so
// a symbolic link named in a path is treated like any other directory.
namespace common::lexical_path {

// The shortest equivalent form: repeated slashes collapsed, "." elements
// removed, each name followed by ".." removed with it, ".." right after the
// root dropped. An empty text becomes ".".
std::string clean(std::string_view path);

// Joins the non-empty elements with slashes and cleans the result; "" when
// every element is empty.
std::string join(std::initializer_list<std::string_view> elements);

// Everything before the last slash, cleaned: "/" for a file in the root,
// "." for a name without a slash and for an empty text.
std::string dir(std::string_view path);

// `target` expressed relative to `base`, so that join(base, result) equals
// clean(target). Fails when one is absolute and the other is not, or when
// `base` climbs out through ".." elements that cannot be undone.
common::Result<std::string> relative(std::string_view base, std::string_view target);

}  // namespace common::lexical_path
