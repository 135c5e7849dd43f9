#include "tests/testkit/testkit.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

extern char** environ;

namespace testkit {

TempDir::TempDir()
{
    char templ[] = "/tmp/zovtest.XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

unsigned short free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool port_open(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

CommandResult run_shell(const std::string& command)
{
    CommandResult result;
    std::string full = command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        result.output.append(buf, n);
    int status = ::pclose(p);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    return result;
}

namespace {

void must(const std::string& command)
{
    auto r = run_shell(command);
    if (r.exit_code != 0)
        throw std::runtime_error("command failed: " + command + "\n" + r.output);
}

void make_ca(const std::string& dir, const std::string& name)
{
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
    if (!password.empty()) {
        must("openssl pkey -in " + key + " -aes256 -passout pass:" + password + " -out " + dir +
             "/" + name + ".enc.key");
    }
}

}  // namespace

TestCerts make_test_certs(const std::string& dir, const std::string& key_password)
{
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
    if (!boost::filesystem::exists(c.other_key_pem)) {
        make_ca(dir, "ca");
        make_leaf(dir, "ca", "server", key_password);
        make_ca(dir, "otherca");
        make_leaf(dir, "otherca", "other", "");
    }
    return c;
}

Child::Child(const std::vector<std::string>& argv, const std::string& work_dir,
             const std::map<std::string, std::string>& extra_env, const std::string& output_file)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos && extra_env.count(kv.substr(0, eq)))
            continue;
        env_strings.push_back(kv);
    }
    for (const auto& kv : extra_env)
        env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!output_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!work_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child()
{
    if (pid_ > 0 && !reaped_) {
        kill_group();
        wait(std::chrono::milliseconds(5000));
    }
}

bool Child::running()
{
    if (reaped_)
        return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Child::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void Child::signal(int sig)
{
    if (!reaped_)
        ::kill(pid_, sig);
}

void Child::kill_group()
{
    if (!reaped_)
        ::kill(-pid_, SIGKILL);
}

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testkit
