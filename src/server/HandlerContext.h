#pragma once

namespace keyvane {

class Clock;
class OperationGate;
class TBaseDoorlock;
class TDoorlockRecordManager;
class TLogFile;
class TSysOption;

// What a request handler works with. Start-up fills it once; every
// connection's handler reads it.
struct HandlerContext {
    TSysOption& SysOption;
    TBaseDoorlock* Doorlock; // null: every card operation fails without a call
    TDoorlockRecordManager& RecordManager;
    TLogFile& LogFile;
    const keyvane::Clock& Clock;
    OperationGate& Gate;
};

} // namespace keyvane
