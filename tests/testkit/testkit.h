#pragma once
// Helpers for tests: temporary folders, free loopback ports, throw-away
// certificates made with the openssl tool, child programs.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testkit {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Result of a finished command.
struct CommandResult {
    int exit_code = -1;      // exit status, or 128 + signal
    std::string output;      // standard output and standard error together
};

// Runs /bin/sh -c command and waits for it.
CommandResult run_shell(const std::string& command);

// PEM material made for one test run: a CA, and a server certificate with
// its private key encrypted under key_password, all signed by that CA.
struct TestCerts {
    std::string dir;
    std::string ca_pem;          // path of the CA certificate
    std::string cert_pem;        // path of the server certificate
    std::string key_pem;         // path of the encrypted server key
    std::string key_password;
    std::string other_ca_pem;    // a second, unrelated CA (for trust failures)
    std::string other_cert_pem;  // server certificate signed by the other CA
    std::string other_key_pem;   // its key (unencrypted)
};

// Generates the certificates into dir (once per dir; fast after the first).
TestCerts make_test_certs(const std::string& dir, const std::string& key_password = "testpass");

// A child program started with posix_spawn; killed (whole process group)
// and reaped on destruction if still running.
class Child {
public:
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
    void signal(int sig);
    void kill_group();

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

// Polls predicate every 20 ms until it holds or timeout passes.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(unsigned short port);

}  // namespace testkit
