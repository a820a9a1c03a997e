#pragma once

#include <QIcon>
#include <QPixmap>

namespace keyvane {

// The program's pictures, drawn here rather than shipped as files.

// The main window's image list: 0 options, 1 change password, 2 help,
// 3 exit; each 16 x 16.
constexpr int ToolImageCount = 4;
QPixmap ToolImage(int index);

// The window icon: a key card with a key, in 16, 32 and 48 pixels.
QIcon ProgramIcon();

// The password dialogs' padlock on a transparent ground (32 or 48 pixels).
QPixmap PadlockPicture(int size);

// The About dialog's picture, 132 x 238.
QPixmap AboutPicture();

} // namespace keyvane
