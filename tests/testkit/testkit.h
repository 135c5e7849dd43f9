#pragma once
// Helpers for tests: temporary folders, free loopback ports, throw-away
// certificates made with the openssl tool, child programs, shell commands.
// The HTTPS client, TLS pieces and installations have headers of their own
// in this folder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/testkit/child.h"
#include "tests/testkit/temp_dir.h"

namespace testkit {

// Makes writes to a connection that the peer has closed fail with EPIPE
// instead of ending the process (for the whole process, once).
void ignore_sigpipe();

// A TCP port on 127.0.0.1 that was free a moment ago (another process may
// take it before it is used). Only for a program that must be told its port
// and cannot report one: a third-party server, or a service that must come
// back on the same port when it is started again. Our own programs are told
// port 0 and report the port they got in their log (Child::wait_reported_port);
// a server in the test process binds port 0 and reads its port back; a port
// where nothing may listen is a ClosedPort.
unsigned short free_port();

// Binds the socket fd to a port of the system's choice on 127.0.0.1; that
// port. When fd is no socket or cannot be bound, fd is closed and
// std::runtime_error(failure) thrown.
unsigned short bind_loopback(int fd, const char* failure);

// A port on 127.0.0.1 that refuses every connection for as long as this
// object lives: a socket is bound to it and never listens, so no one else
// can take it meanwhile. Only a server of the test process that binds it
// with SO_REUSEADDR (as Server does) may listen on it then: a program that
// comes back on its port.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(unsigned short port);

// A blocking TCP connection to 127.0.0.1:port with Nagle's delay off (every
// write leaves at once), from the loopback address source when one is given
// (such as "127.0.0.2", another client as the listener sees it); -1 when it
// cannot be made.
int connect_loopback(unsigned short port, const std::string& source = "");

// Clients stalled before their TLS handshake is through, as a server meets
// them: what each has sent (nothing, or the first bytes of a ClientHello).
struct StalledStart {
    const char* what;
    std::string sent;
};
const std::vector<StalledStart>& stalled_starts();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// n pseudo-random bytes, the same for the same seed (data that does not compress).
std::string random_bytes(std::size_t n, unsigned seed);

// Result of a finished command.
struct CommandResult {
    int exit_code = -1;      // exit status, or 128 + signal
    std::string output;      // standard output and standard error together
};

// Runs /bin/sh -c command and waits for it.
CommandResult run_shell(const std::string& command);

// text inside single quotes for /bin/sh: one word, taken literally.
std::string sh_quote(const std::string& text);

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

// Certificates made once per program (generating keys is slow), in a
// folder removed when the program ends.
const TestCerts& shared_certs();

// A parameterised case's name for GoogleTest: "<index>_" and the first
// max_length characters of name, each one that is no letter or digit made '_'.
std::string case_name(std::size_t index, const std::string& name,
                      std::size_t max_length = std::string::npos);

// Polls predicate every 20 ms until it holds or timeout passes.
// Threads of this process right now; -1 when /proc cannot tell.
int thread_count();

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// The ids of the threads of process pid (the first thread's id is pid).
std::vector<pid_t> thread_ids(pid_t pid);

// The system call that thread tid of process pid is blocked in: its number
// (SYS_...) and its six arguments, as the kernel shows them in /proc; nothing
// while the thread runs, or when it cannot be read. Lets a test wait until a
// thread really waits (in a sleep, on a lock or a condition) before it acts,
// instead of sleeping and hoping the thread got there.
struct BlockedCall {
    long number = -1;
    std::vector<unsigned long> args;
};
std::optional<BlockedCall> blocked_call(pid_t pid, pid_t tid);

// Peak resident size (VmHWM) of process pid in bytes; throws when it cannot
// be read.
uint64_t peak_rss(pid_t pid);

}  // namespace testkit
