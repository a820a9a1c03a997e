/*
 * Runs the simulator for one test and reads its state. SetUp points the simulator at a fresh state
 * file through ENCODER_SIM_STATE and clears any latency setting. Only then does it load the
 * library, which TearDown releases before the variable goes. State and Change open the file anew
 * each time, so they see what the library wrote. RunEncoderSim runs the encoder-sim program
 * through a shell.
 */
#include "EncoderTestSupport.h"

#include "support/BuildPrograms.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace keyvane::test {

void SimulatedEncoder::SetUp() {
    statePath_ = dir_.File("encoder.state");
    ::setenv("ENCODER_SIM_STATE", statePath_.c_str(), 1);
    ::unsetenv("ENCODER_SIM_LATENCY_MS");
    // The environment must be set before loading, for the simulator to use this test's state file.
    encoder_ = EncoderLibrary::Load(ENCODER_DIR);
}

void SimulatedEncoder::TearDown() {
    encoder_.reset();
    ::unsetenv("ENCODER_SIM_STATE");
}

sim::State SimulatedEncoder::State() const {
    sim::StateFile file(statePath_);
    return file.Get();
}

// The changed state is written back only after the callback returns.
void SimulatedEncoder::Change(const std::function<void(sim::State&)>& change) const {
    sim::StateFile file(statePath_);
    change(file.Get());
    file.Save();
}

CommandResult RunEncoderSim(const std::vector<std::string>& args) {
    std::string command = "'" + BuildProgram("encoder-sim") + "'";
    for (const auto& a : args)
        command += " '" + a + "'"; // the tests pass no quotes
    command += " 2>&1";
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If popen fails, ExitCode stays -1 and Output stays empty.
    if (!pipe)
        return result;
    std::array<char, 4096> buf;
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe))
        result.Output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // A program ended by a signal reports -1.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace keyvane::test
