#pragma once

#include "common/Clock.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/simulator/SimulatorState.h"
#include "support/FixedClock.h"
#include "support/LogFiles.h"
#include "support/TempDir.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace keyvane::test {

// Each test gets an encoder of its own: a fresh simulator state file in a
// temporary directory, reached through the real binding from the build's
// program directory.
class SimulatedEncoder : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    sim::State State() const;
    void Change(const std::function<void(sim::State&)>& change) const;

    const std::string& StatePath() const { return statePath_; }

    TempDir dir_;
    std::unique_ptr<EncoderLibrary> encoder_;

  private:
    std::string statePath_;
};

struct CommandResult {
    int ExitCode = -1;
    std::string Output; // stdout and stderr
};

// Runs encoder-sim with the given arguments (each passed as one word).
CommandResult RunEncoderSim(const std::vector<std::string>& args);

} // namespace keyvane::test
