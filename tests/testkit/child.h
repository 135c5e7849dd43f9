#pragma once
// A program started by a test or benchmark, in a process group of its own.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testkit {

// The size of a log file now, 0 when there is none: where the lines of a
// program started after this begin.
std::size_t log_mark(const std::string& log_file);

// The port in the first line of log_file after its first `from` bytes that
// gives the address a program listens on (our servers write it when they
// bind, whatever the log level); 0 when there is none yet.
unsigned short reported_port(const std::string& log_file, std::size_t from);

// A child program started with posix_spawnp (argv[0] without a '/' is looked
// up on the PATH); its whole process group is killed and it is reaped on
// destruction if still running.
class Child {
public:
    // extra_env entries replace or add to this process's environment;
    // output_file, when given, takes standard output and error (appended).
    Child(const std::vector<std::string>& argv, const std::string& work_dir = "",
          const std::map<std::string, std::string>& extra_env = {},
          const std::string& output_file = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to timeout; returns the exit code (128 + signal) or -1 on timeout.
    int wait(std::chrono::milliseconds timeout);
    // sig to the program itself, or to every process of its group.
    void signal(int sig);
    void signal_group(int sig);
    void kill_group();
    // Waits up to grace for the program to end; when it has not, kills its
    // group and reaps it. The exit code, or -1 when it had to be killed.
    int finish(std::chrono::milliseconds grace);
    // sig, then finish(grace).
    int stop(std::chrono::milliseconds grace, int sig);
    // Waits up to timeout until something accepts connections on
    // 127.0.0.1:port or the program ends; true when it listens and runs.
    bool wait_listening(unsigned short port, std::chrono::milliseconds timeout);
    // For a program told to listen on port 0: waits up to timeout for the
    // line with the bound address that it writes to its log file (the part
    // after the first `from` bytes, see log_mark) and until that port
    // accepts connections. The port, or 0 when the program ended first or
    // wrote no such line.
    unsigned short wait_reported_port(const std::string& log_file, std::size_t from,
                                      std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

}  // namespace testkit
