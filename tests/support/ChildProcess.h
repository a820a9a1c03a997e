#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace keyvane::test {

struct RunResult {
    int Status = -1; // exit code; 128 + signal when killed
    std::string Out, Err;
};

// A program started with its output in files under `outputDir` and `env`
// put over our own environment. Killed and reaped when the object goes,
// should it still run.
class Child {
  public:
    Child(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& outputDir);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int sig) const;
    bool Running();
    // The exit status, or 128 + the signal; a child still running after
    // `limit` is killed and the wait throws.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Wait, then the output.
    RunResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string Out() const;
    std::string Err() const;

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string outPath_, errPath_;
};

} // namespace keyvane::test
