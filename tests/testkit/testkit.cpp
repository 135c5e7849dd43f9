#include "tests/testkit/testkit.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace testkit {

namespace {

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

void ignore_sigpipe()
{
    // A function-local static is initialized once even when several threads call at the same time,
    // so the handler is set only on the first call.
    static const bool ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

unsigned short bind_loopback(int fd, const char* failure)
{
    // Port 0 asks the system for any free port, and getsockname then reports the one it chose.
    sockaddr_in addr = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Closing here means callers need no cleanup of their own when this throws.
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(failure);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

unsigned short free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The socket is closed right after binding, so the port is released and is only likely, not
    // certain, to stay free.
    const unsigned short port = bind_loopback(fd, "bind failed");
    ::close(fd);
    return port;
}

ClosedPort::ClosedPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A listener that sets SO_REUSEADDR too may take the port while it is
    // held (no other socket can: a bound port is never handed out for port
    // 0 or as a connection's source port).
    const int one = 1;
    if (fd_ >= 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // When socket creation failed, fd_ is -1 and bind_loopback throws, so the destructor never
    // runs on a bad descriptor.
    port_ = bind_loopback(fd_, "bind failed");
}

ClosedPort::~ClosedPort()
{
    ::close(fd_);
}

const std::vector<StalledStart>& stalled_starts()
{
    // A ClientHello record of 512 bytes, cut after its first 11.
    static const std::vector<StalledStart> starts = {
        {"silent before the handshake", ""},
        {"half a ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
    };
    return starts;
}

int connect_loopback(unsigned short port, const std::string& source)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (!source.empty()) {
        // Port 0 in the source address keeps the system's choice of source port, so only the
        // address is fixed.
        sockaddr_in from = loopback(0);
        // inet_pton returns 1 only for a well-formed dotted address, so a malformed source makes
        // the whole call return -1.
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool port_open(unsigned short port)
{
    // Only the TCP connect is tried, and nothing is sent before the socket is closed.
    const int fd = connect_loopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened, or is empty, yields an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open also leaves the stream failed, so a missing folder throws here too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    // Seeding mt19937 makes the sequence repeatable, and each byte is the low 8 bits of one 32-bit
    // output.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

CommandResult run_shell(const std::string& command)
{
    CommandResult result;
    // popen runs the command through /bin/sh -c, and the appended redirection merges standard
    // error into the captured pipe.
    std::string full = command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        result.output.append(buf, n);
    int status = ::pclose(p);
    // For example, a command killed by SIGKILL (9) reports 137; a status that is neither an exit
    // nor a signal leaves -1.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    return result;
}

std::string sh_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

// Runs a command and throws with its combined output when it exits non-zero.
void must(const std::string& command)
{
    auto r = run_shell(command);
    if (r.exit_code != 0)
        throw std::runtime_error("command failed: " + command + "\n" + r.output);
}

void make_ca(const std::string& dir, const std::string& name)
{
    // Makes a self-signed CA valid for two days with an unencrypted key, written as <name>.key and
    // <name>.pem in dir.
    must("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
         " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem");
}

void make_leaf(const std::string& dir, const std::string& ca, const std::string& name,
               const std::string& password)
{
    const std::string key = dir + "/" + name + ".key";
    must("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + key +
         " -out " + dir + "/" + name + ".csr");
    must("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + dir + "/" + name + ".ext");
    must("openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca +
         ".pem -CAkey " + dir + "/" + ca + ".key -CAcreateserial -extfile " + dir + "/" + name +
         ".ext -out " + dir + "/" + name + ".pem");
    // The plain <name>.key stays; a non-empty password adds an AES-256 encrypted copy as
    // <name>.enc.key.
    if (!password.empty()) {
        must("openssl pkey -in " + key + " -aes256 -passout pass:" + password + " -out " + dir +
             "/" + name + ".enc.key");
    }
}

}  // namespace

TestCerts make_test_certs(const std::string& dir, const std::string& key_password)
{
    // One mutex is shared by every call, so threads making certificates in the same folder do not
    // run openssl over each other.
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    boost::filesystem::create_directories(dir);
    TestCerts c;
    c.dir = dir;
    c.ca_pem = dir + "/ca.pem";
    c.cert_pem = dir + "/server.pem";
    c.key_pem = dir + "/server.enc.key";
    c.key_password = key_password;
    c.other_ca_pem = dir + "/otherca.pem";
    c.other_cert_pem = dir + "/other.pem";
    c.other_key_pem = dir + "/other.key";
    // other.key serves as the marker: when it exists nothing is regenerated, so a later call with
    // another password gets the files as first made.
    if (!boost::filesystem::exists(c.other_key_pem)) {
        make_ca(dir, "ca");
        make_leaf(dir, "ca", "server", key_password);
        make_ca(dir, "otherca");
        make_leaf(dir, "otherca", "other", "");
    }
    return c;
}

const TestCerts& shared_certs()
{
    // Both statics are built on the first call, certs after folder, so at exit certs is destroyed
    // first and then the folder is removed.
    static const TempDir folder;
    static const TestCerts certs = make_test_certs(folder / "certs");
    return certs;
}

std::string case_name(std::size_t index, const std::string& name, std::size_t max_length)
{
    // With the default max_length of npos the whole name is kept; for example, index 3 and "TLS
    // 1.3" give "3_TLS_1_3".
    std::string text = name.substr(0, max_length);
    for (char& c : text) {
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return std::to_string(index) + "_" + text;
}

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    // The predicate is tried at once, so one that already holds returns true even with a zero
    // timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<pid_t> thread_ids(pid_t pid)
{
    std::vector<pid_t> ids;
    boost::system::error_code ec;
    // Each entry of /proc/<pid>/task is named by a decimal thread id; a folder that cannot be
    // read, such as one for an ended process, yields an empty or partial list.
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec))
        ids.push_back(static_cast<pid_t>(std::strtol(it->path().filename().c_str(), nullptr, 10)));
    return ids;
}

std::optional<BlockedCall> blocked_call(pid_t pid, pid_t tid)
{
    // "running", or "-1 SP PC" outside a system call, or the call's number
    // in decimal, its six arguments, SP and PC in hexadecimal.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    std::string word;
    if (!(in >> word) || word == "running")
        return std::nullopt;
    BlockedCall call;
    // A negative number, -1 in the kernel's text, means the thread is not inside a system call.
    call.number = std::strtol(word.c_str(), nullptr, 10);
    if (call.number < 0)
        return std::nullopt;
    for (int i = 0; i < 6 && in >> word; ++i)
        call.args.push_back(std::strtoul(word.c_str(), nullptr, 16));
    if (call.args.size() != 6)
        return std::nullopt;
    return call;
}

namespace {

// The value after key in the status file of /proc/<who>; "" when it has none.
std::string status_value(const std::string& who, const std::string& key)
{
    std::ifstream status("/proc/" + who + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 is a prefix test; the returned rest still starts with the blanks
        // that follow the key.
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    }
    return "";
}

}  // namespace

uint64_t peak_rss(pid_t pid)
{
    const std::string value = status_value(std::to_string(pid), "VmHWM:");
    if (value.empty())
        throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
    // VmHWM is given in kB and strtoull skips the leading blanks; for example, "   1234 kB" gives
    // 1234 * 1024 = 1263616 bytes.
    return std::strtoull(value.c_str(), nullptr, 10) * 1024;
}

int thread_count()
{
    const std::string value = status_value("self", "Threads:");
    // stoi skips the leading whitespace and stops at the end of the number; a missing line gives
    // -1.
    return value.empty() ? -1 : std::stoi(value);
}

}  // namespace testkit
