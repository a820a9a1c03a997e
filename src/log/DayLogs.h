#pragma once

#include "common/DateTime.h"

#include <string>
#include <vector>

namespace keyvane {

// Whether `name` is a day log's: yyyymmdd.LOG, or one that logrotate moved
// aside (yyyymmdd.LOG.1, yyyymmdd.LOG.2.gz).
bool IsDayLogName(const std::string& name);

// Deletes the day logs in `directory` whose last line was written (their
// time of change, local) before `before`, never the file at `keep` (the log
// being written), nor anything but a regular file. The names deleted, in
// order; a file that cannot be deleted is left for the next time.
std::vector<std::string> DeleteDayLogsBefore(const std::string& directory, TDateTime before,
                                             const std::string& keep);

} // namespace keyvane
