#pragma once

#include <QString>

class QCoreApplication;

namespace keyvane {

// Where Qt keeps its own translations: /usr/share/qt6/translations on Debian
// (package qt6-translations-l10n).
QString QtTranslationsDirectory();

// Puts Qt's own texts (the standard buttons, the edit boxes' menus, the
// pickers) into Chinese, like the programs' own texts, whatever language
// the machine is set to. Once per application; a second call does nothing.
// Without qtbase_zh_CN.qm in `directory` Qt's texts stay English and one
// line on standard error says why. Returns whether the translations are in.
bool InstallQtTranslations(QCoreApplication& app,
                           const QString& directory = QtTranslationsDirectory());

} // namespace keyvane
