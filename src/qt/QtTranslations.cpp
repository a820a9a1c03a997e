/*
 * Loads Qt's own Chinese translation from a directory and installs it on the application once. The
 * translator is tagged by object name, so a repeat call finds it among the application's direct
 * children and returns early. A missing file leaves one line on standard error and returns false.
 */
#include "qt/QtTranslations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdio>
#include <memory>

namespace keyvane {
namespace {

const QString TranslatorName = QStringLiteral("keyvane-qtbase-zh_CN");
const QString TranslationFile = QStringLiteral("qtbase_zh_CN");

} // namespace

QString QtTranslationsDirectory() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

bool InstallQtTranslations(QCoreApplication& app, const QString& directory) {
    // Found by name: an earlier call already installed it, so nothing is loaded twice.
    if (app.findChild<QTranslator*>(TranslatorName, Qt::FindDirectChildrenOnly))
        return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(TranslationFile, directory)) {
        std::fprintf(stderr,
                     "%s: %s.qm not found in %s: Qt's own buttons stay in English "
                     "(package qt6-translations-l10n)\n",
                     qPrintable(QCoreApplication::applicationName()), qPrintable(TranslationFile),
                     qPrintable(QDir::toNativeSeparators(directory)));
        return false;
    }
    // This name is what the check at the top looks for on a later call.
    translator->setObjectName(TranslatorName);
    // The application owns it from here and keeps it for as long as it runs.
    translator->setParent(&app);
    return app.installTranslator(translator.release());
}

} // namespace keyvane
