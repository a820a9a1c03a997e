#pragma once

#include <string>

namespace keyvane::test {

// The simulated encoder whose state is in `stateFile`, held by the test like
// a library call that never returns: every call of that encoder, from any
// process on either side of the bridge, waits until the hold goes.
class EncoderHold {
  public:
    explicit EncoderHold(const std::string& stateFile);
    ~EncoderHold();
    EncoderHold(const EncoderHold&) = delete;
    EncoderHold& operator=(const EncoderHold&) = delete;
    void Release();

  private:
    int fd_ = -1;
};

} // namespace keyvane::test
