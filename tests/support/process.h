#pragma once
// Runs a program as a child process with its own working directory and environment
// changes, capturing standard output and standard error in files of the working directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class Process {
 public:
  // Starts `program` in `dir`. `env` entries set variables; an entry with no value unsets.
  // `open_files`, when given, is the most file descriptors the program may have open.
  Process(const std::string& program, const std::filesystem::path& dir,
          const std::map<std::string, std::optional<std::string>>& env = {},
          std::optional<rlim_t> open_files = std::nullopt)
      : out_path_(dir / ".stdout"), err_path_(dir / ".stderr") {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (open_files) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *open_files;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
      }
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const auto& [k, v] : env) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, or -1 when the process was killed by a signal or did not end within
  // `limit` (it is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
  }

  // Whether the process is still running; once it has ended, Wait answers at once.
  bool Running() {
    if (status_) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == 0) return true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return false;
  }

  // Sends `signal` unless the process has already been waited for, then waits as Wait does.
  int Signal(int signal, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!status_) ::kill(pid_, signal);
    return Wait(limit);
  }

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return slurp(out_path_); }
  std::string Stderr() const { return slurp(err_path_); }

 private:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_, err_path_;
};

}  // namespace testing_support
