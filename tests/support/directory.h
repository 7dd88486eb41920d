// Directory helpers for the end-to-end tests and the fuzz target.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>

namespace pelorin::testing {

// Calls `visit` with the name, path and lstat() of each entry of `dir`,
// "." and ".." left out.
void for_each_entry(const std::string& dir,
                    const std::function<void(const std::string& name, const std::string& path,
                                             const struct stat& st)>& visit);

// Removes everything below `dir`, and with remove_tree `dir` itself too.
void remove_inside(const std::string& dir);
void remove_tree(const std::string& path);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace pelorin::testing
