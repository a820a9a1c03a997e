#include "EncoderTestSupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace keyvane::test {

void SimulatedEncoder::SetUp() {
    statePath_ = dir_.File("encoder.state");
    ::setenv("ENCODER_SIM_STATE", statePath_.c_str(), 1);
    ::unsetenv("ENCODER_SIM_LATENCY_MS");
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

void SimulatedEncoder::Change(const std::function<void(sim::State&)>& change) const {
    sim::StateFile file(statePath_);
    change(file.Get());
    file.Save();
}

std::vector<std::string> LogMessages(const std::string& path) {
    const std::string text = ReadFile(path);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        lines.push_back(line.size() >= 20 ? line.substr(20) : line); // "yyyy-mm-dd hh:nn:ss "
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return lines;
}

CommandResult RunEncoderSim(const std::vector<std::string>& args) {
    std::string command = std::string("'") + ENCODER_SIM + "'";
    for (const auto& a : args)
        command += " '" + a + "'"; // the tests pass no quotes
    command += " 2>&1";
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> buf;
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe))
        result.Output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace keyvane::test
