// Whether a path of the data directory is closed to other users.
#pragma once

#include <string>

namespace orv::testing {

#ifdef _WIN32
// Every entry of the path's access list allows, and only SYSTEM, the
// Administrators or the user the test runs as; nothing is inherited from
// outside the data directory.
bool AdmitsOnlyOwnerAndAdmins(const std::string& path);
#endif

}  // namespace orv::testing
