#pragma once

#include <Qt>

namespace keyvane {

// The application's cursor as `shape` for as long as the object lives: the
// wait cursor while a window waits for the encoder and cannot answer, the
// arrow again while a box waits for the operator in the middle of it.
class OverrideCursor {
  public:
    explicit OverrideCursor(Qt::CursorShape shape = Qt::WaitCursor);
    ~OverrideCursor();
    OverrideCursor(const OverrideCursor&) = delete;
    OverrideCursor& operator=(const OverrideCursor&) = delete;
};

} // namespace keyvane
