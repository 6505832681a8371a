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
// Replaces `path` so that a reader or a crash sees the old or the new file,
// never a part of one: writes `path` + ".tmp" with `mode`, flushes it to the
// disk, renames it over `path` and flushes the directory. A failure before the
// rename leaves `path` untouched (a failed rename leaves the ".tmp" file
// behind). Writers of one path must take turns: they share the ".tmp" file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates the directory and its parents with `mode`. On Windows modes mean
// nothing; a private `mode` (no group or other bits) gives the directory, made
// now or before, an access list that admits only SYSTEM, the Administrators
// and the owner, inherited by what is written inside.
Status MakeDirs(const std::string& path, mode_t mode);
#ifdef _WIN32
// That access list, on `path`.
Status MakePrivate(const std::string& path);
// That access list in SDDL.
Result<std::string> PrivateSddl();
#endif
std::string Join(std::string_view dir, std::string_view name);

}  // namespace orv::files
