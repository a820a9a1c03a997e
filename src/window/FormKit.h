#pragma once

#include <QFont>
#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

class QKeyEvent;

namespace keyvane {

// The application's title: the caption of its standard error box. Until the
// main window sets it, it is the program's file name.
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// The application's standard error box: the error's text under the
// application's title, with the error icon and one OK button.
void ShowApplicationError(const QString& text, QWidget* parent = nullptr);

// The administration dialogs' message box: caption "提示", one OK button.
void ShowPromptBox(const QString& text, QMessageBox::Icon icon, QWidget* parent = nullptr);

// "宋体" 9 pt and "MS Sans Serif" 8 pt; on a machine without them the
// platform's font matching picks the nearest it has.
QFont SongTi9();
QFont MsSansSerif8();

// A dialog frame that cannot be resized, minimised or maximised, with the
// given client area.
void MakeFixedDialog(QDialog& dialog, int clientWidth, int clientHeight);

// Centres a window that has no owner on the primary screen.
void CenterOnScreen(QWidget& window);

// Enter or Escape without modifiers: a dialog without default and cancel
// buttons lets them do nothing.
bool IsDialogKey(const QKeyEvent& event);

} // namespace keyvane
