/*
 * Parses test times from text and renders them with the record store's own formatter.
 */
#include "support/TimeText.h"

#include "records/DoorlockRecordManager.h"

namespace keyvane::test {

TDateTime At(const char* text) {
    return StrToDateTime(text);
}

std::string Text(TDateTime t) {
    return TDoorlockRecordManager::DateTimeToText(t);
}

} // namespace keyvane::test
