#pragma once

// The files of a scanned folder that a write would refuse for their other
// names (hard links), found for the window before any edit is made.

#include "fix/file_identity.h"

#include <QString>

#include <map>
#include <string>

namespace clipvane {

// The files of `folder` among `identities` (each file's name and its
// identity as the listing took it) that have names besides their own,
// each with the reason a write refuses it (a write puts a new file under
// its name, and the other names would keep the old one). Names a write
// that was cut short left (its backups) are not counted: the next write
// takes them away. Only the files whose listing counted more than one
// name are looked at again.
std::map<QString, QString> files_with_other_names(const std::string &folder,
                                                  const std::map<std::string, file_identity> &identities);

} // namespace clipvane
