#pragma once

#include "ScriptedDoorlock.h"
#include "common/Clock.h"
#include "common/DateTime.h"
#include "desk/CardService.h"
#include "desk/DeskLink.h"
#include "desk/EncoderDirectory.h"
#include "device/CardOperations.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "settings/SysOption.h"
#include "support/FixedClock.h"
#include "support/LogFiles.h"
#include "support/Sql.h"
#include "support/TempDir.h"
#include "support/TimeText.h"
#include "xml/HandlerContext.h"

#include <string>
#include <vector>

namespace keyvane::test {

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
    // The desk's one card service, with this desk's encoder alone.
    EncoderDirectory Encoders;
    XmlDeskLink Link;
    CardService Cards{Context, Encoders, Link};

    std::vector<std::string> Log() const { return LogEntries(LogFile.FileName); }
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
        return SqlRows(RecordManager.DatabasePath, sql);
    }
};

} // namespace keyvane::test
