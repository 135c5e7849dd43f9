// Peak memory of zovagent for a synchronous command with a large output.
//
//   agent_memory_bench BUILD_DIR [MiB]     (default 1024 MiB)
//
// Installs BUILD_DIR into a temporary folder, starts one zovagent whose
// command "bigout" prints MiB mebibytes of text lines, sends the command once
// straight to the agent and reads the agent's peak resident size (VmHWM)
// before and after. The figure is the peak against the output's size (the
// baseline of this run); the goal is below 1.5x.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "https/web_client.h"
#include "tests/testkit/install.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"

namespace {

// VmHWM of pid in bytes.
uint64_t peak_rss(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    throw std::runtime_error("no VmHWM for the agent");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: agent_memory_bench BUILD_DIR [MiB]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const uint64_t bytes = mib << 20;
    try {
        testkit::Install install(argv[1]);
        install.install_all();
        const testkit::TestCerts certs = testkit::make_test_certs(install / "certs", "benchkey");
        const unsigned short port = testkit::free_port();
        const std::string passphrase = "memory-bench-passphrase";
        testkit::write_file(install / "standby/bigout.sh",
                            "#!/bin/sh\nyes 'a line of the tool output, sixty-four bytes long, "
                            "over and over....' | head -c " + std::to_string(bytes) + "\n");
        testkit::run_shell("chmod 755 " + testkit::sh_quote(install / "standby/bigout.sh"));
        testkit::write_file(install / "zovagent/conf/zovagent.conf",
                            "[general]\n" + testkit::server_conf_lines(certs, port) + "passphrase=" +
                                passphrase + "\nworkdir=../standby\n[api]\nbigout=bigout.sh\n");
        testkit::Child agent({install / "zovagent/zovagent", "-d", "start", "-i"}, install / "zovagent", {},
                             install / "zovagent.out");
        if (!agent.wait_listening(port, std::chrono::seconds(30)))
            throw std::runtime_error("the agent does not listen:\n" + testkit::read_file(install / "zovagent.out"));

        const uint64_t idle = peak_rss(agent.pid());
        boost::asio::io_context io;
        WebClient client(io, "127.0.0.1", std::to_string(port), "/api/run/",
                         testkit::read_file(certs.ca_pem));
        if (client.done.load() == 0) {
            client.request_headers = {{"X-zovagent-command", "bigout"}, {"X-zovagent-passphrase", passphrase}};
            client.request_body = "username=bench";
            client();
        }
        const uint64_t peak = peak_rss(agent.pid());
        agent.signal_group(SIGTERM);
        agent.finish(std::chrono::seconds(10));
        if (client.response_body.find("\"errorcode\":0") == std::string::npos)
            throw std::runtime_error("command failed: " + client.error_text + client.response_body);

        std::printf("zovagent, synchronous command printing %llu MiB (reply %zu bytes):\n"
                    "  peak RSS %.1f MiB (idle %.1f MiB) = %.2fx the output (goal < 1.5x)\n",
                    static_cast<unsigned long long>(mib), client.response_body.size(),
                    static_cast<double>(peak) / (1 << 20), static_cast<double>(idle) / (1 << 20),
                    static_cast<double>(peak) / static_cast<double>(bytes));
    } catch (const std::exception& e) {
        std::cerr << "agent_memory_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
