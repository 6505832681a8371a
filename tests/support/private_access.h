// Whether a path of the data directory is closed to other users.
#pragma once

#include <string>

namespace orv::testing {

#ifdef _WIN32
// Every entry of the path's access list allows, and only SYSTEM, the
// Administrators or the user the test runs as.
bool AdmitsOnlyOwnerAndAdmins(const std::string& path);
// The same of an access list given in SDDL, which must also hold all three.
bool SddlAdmitsOnlyOwnerAndAdmins(const std::string& sddl);
// Wine keeps no access lists on files (it shows ones made from the Unix
// mode), so a file's list can be read back only on Windows itself.
bool UnderWine();
#endif

}  // namespace orv::testing
