// Peak memory of zovagent for a synchronous command with a large output.
//
//   agent_memory_bench BUILD_DIR [MiB] [runs]    (default 1024 MiB, 3 runs)
//
// Installs BUILD_DIR into a temporary folder; each run starts a zovagent
// whose command "bigout" prints MiB mebibytes of text lines, sends the
// command once straight to the agent and reads the agent's peak resident
// size (VmHWM) before and after. The figure is the peak against the
// output's size (the baseline of this run), min / median / max over the
// runs; the goal is below 1.5x.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "https/web_client.h"
#include "tests/testkit/install.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: agent_memory_bench BUILD_DIR [MiB]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const uint64_t bytes = mib << 20;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    try {
        testkit::Install install(argv[1]);
        install.install_all();
        const testkit::TestCerts certs = testkit::make_test_certs(install / "certs", "benchkey");
        const std::string passphrase = "memory-bench-passphrase";
        testkit::write_file(install / "standby/bigout.sh",
                            "#!/bin/sh\nyes 'a line of the tool output, sixty-four bytes long, "
                            "over and over....' | head -c " + std::to_string(bytes) + "\n");
        testkit::run_shell("chmod 755 " + testkit::sh_quote(install / "standby/bigout.sh"));
        testkit::write_file(install / "zovagent/conf/zovagent.conf",
                            "[general]\n" + testkit::server_conf_lines(certs, 0) + "passphrase=" +
                                passphrase + "\nworkdir=../standby\n[api]\nbigout=bigout.sh\n");
        std::vector<double> ratios;
        double idle_mib = 0;
        std::size_t reply_size = 0;
        for (int run = 0; run < runs; ++run) {
            const std::string log_file = install / "zovagent/log/zovagent.log";
            const std::size_t log_start = testkit::log_mark(log_file);
            testkit::Child agent({install / "zovagent/zovagent", "-d", "start", "-i"}, install / "zovagent", {},
                                 install / "zovagent.out");
            const unsigned short port = agent.wait_reported_port(log_file, log_start, std::chrono::seconds(30));
            if (port == 0)
                throw std::runtime_error("the agent does not listen:\n" + testkit::read_file(install / "zovagent.out"));

            const uint64_t idle = testkit::peak_rss(agent.pid());
            boost::asio::io_context io;
            https::WebClient client(io, "127.0.0.1", std::to_string(port), "/api/run/",
                             testkit::read_file(certs.ca_pem));
            if (client.done.load() == 0) {
                client.request_headers = {{"X-zovagent-command", "bigout"}, {"X-zovagent-passphrase", passphrase}};
                client.request_body = "username=bench";
                client();
            }
            const uint64_t peak = testkit::peak_rss(agent.pid());
            agent.signal_group(SIGTERM);
            agent.finish(std::chrono::seconds(10));
            if (client.response_body.find("\"errorcode\":0") == std::string::npos)
                throw std::runtime_error("command failed: " + client.error_text + client.response_body);

            ratios.push_back(static_cast<double>(peak) / static_cast<double>(bytes));
            idle_mib = static_cast<double>(idle) / (1 << 20);
            reply_size = client.response_body.size();
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("zovagent, synchronous command printing %llu MiB (reply %zu bytes), %d runs:\n"
                    "  peak RSS against the output: %.3fx / %.3fx / %.3fx (min / median / max; goal < 1.5x);\n"
                    "  idle before the command %.1f MiB\n",
                    static_cast<unsigned long long>(mib), reply_size, runs, ratios.front(),
                    ratios[ratios.size() / 2], ratios.back(), idle_mib);
    } catch (const std::exception& e) {
        std::cerr << "agent_memory_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
