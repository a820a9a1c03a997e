/*
 * Sets an application override cursor on construction and restores the one before it on
 * destruction, so nested instances unwind in reverse order.
 */
#include "qt/OverrideCursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace keyvane {

OverrideCursor::OverrideCursor(Qt::CursorShape shape) {
    QGuiApplication::setOverrideCursor(QCursor(shape));
}

OverrideCursor::~OverrideCursor() {
    QGuiApplication::restoreOverrideCursor();
}

} // namespace keyvane
