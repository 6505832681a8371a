// Small file helpers for the data directory.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "internal/base/error.h"

namespace orv::files {

// The error kind of a read whose file does not exist.
inline const ErrorKind kNotExist{"file does not exist"};

Result<std::string> ReadFile(const std::string& path);
// Creates or truncates the file with `mode` (applied also when it existed) and writes it whole.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes `path` + ".tmp" with `mode`, then renames it over `path`. On a failed
// rename the ".tmp" file stays behind and `path` is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates the directory and its parents with `mode`.
Status MakeDirs(const std::string& path, mode_t mode);
std::string Join(std::string_view dir, std::string_view name);

}  // namespace orv::files
