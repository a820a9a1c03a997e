#pragma once

#include "ScriptedDoorlock.h"
#include "common/Clock.h"
#include "common/DateTime.h"
#include "device/CardOperations.h"
#include "server/HandlerContext.h"
#include "store/DoorlockRecordManager.h"
#include "store/LogFile.h"
#include "store/SysOption.h"
#include "support/FixedClock.h"
#include "support/Sql.h"
#include "support/TempDir.h"

#include <string>
#include <vector>

namespace keyvane::test {

TDateTime At(const char* text); // "yyyy-M-d h:m[:s]"
std::string Text(TDateTime t);  // as the store writes it

// The log's entries without their time stamps. An entry may span lines
// (the received request); a new entry starts where a line starts with a
// time stamp.
std::vector<std::string> LogEntries(const std::string& logPath);

// Every row of `sql`, each column as text ("NULL" for a null).
void SqlExec(const std::string& dbPath, const std::string& sql);

// A handler's world: real settings, log and record store in a temporary
// directory, a fixed clock and a scripted device.
struct ServerTestEnv {
    TempDir Dir;
    FixedClock Clock{At("2024-05-02 09:30:00")};
    TSysOption SysOption{Dir.File("Option.ini")};
    TLogFile LogFile{Dir.File("test.LOG"), Clock};
    TDoorlockRecordManager RecordManager{LogFile, Dir.File("Client.db")};
    OperationGate Gate;
    ScriptedDoorlock Device;
    HandlerContext Context{SysOption, &Device, RecordManager, LogFile, Clock, Gate};

    std::vector<std::string> Log() const { return LogEntries(LogFile.FileName); }
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
        return SqlRows(RecordManager.DatabasePath, sql);
    }
};

} // namespace keyvane::test
