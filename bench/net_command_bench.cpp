// Round trip of a remote command through zovnet: the client's run of
// `true` on a daemon in this process (connect, TLS handshake, request,
// acceptance, the command's run, its end frame), p50 and p99 over ROUNDS
// runs. Baseline measured in the same run, interleaved: a bare TLS
// connection and handshake to the same daemon plus a local run of `true`
// through the Runner; the ratio is baseline / zovnet (1.0 = the protocol
// adds nothing to what any TLS client running a command pays).
//
// Usage: net_command_bench [ROUNDS]   (default 200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/client.h"
#include "net/server.h"
#include "runtime/config.h"
#include "runtime/runner.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_connection.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    testkit::ignore_sigpipe();
    const testkit::TestCerts& certs = testkit::shared_certs();

    runtime::Config daemon_config("");
    testkit::put_server_settings(daemon_config.settings, certs);
    daemon_config.settings.put("general.listener_port", "0");
    daemon_config.settings.put("general.passphrase", "bench-pass");
    daemon_config.settings.put("general.buffer_size", "1048576");
    daemon_config.settings.put("general.workdir", "/tmp");
    boost::asio::io_context io;
    net::Server server(io, &daemon_config);
    const unsigned short port = server.local_endpoint().port();
    std::thread loop([&io] { io.run(); });

    runtime::Config client_config("");
    client_config.settings.put("general.remote_address", "127.0.0.1");
    client_config.settings.put("general.remote_port", std::to_string(port));
    client_config.settings.put("general.ca", testkit::read_file(certs.ca_pem));
    client_config.settings.put("general.passphrase", "bench-pass");
    client_config.settings.put("command", "true");

    std::vector<double> zovnet, baseline;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        std::ostringstream out, err;
        const int status = net::Client(client_config, out, err).run_command();
        zovnet.push_back(ms_since(t0));
        if (status != 0) {
            std::fprintf(stderr, "remote command failed: %s\n", err.str().c_str());
            return 1;
        }

        t0 = clock_type::now();
        {
            testkit::TlsConnection conn(port, certs.ca_pem);
            conn.drop();
        }
        runtime::Runner runner("true", 65536);
        runner.start();
        runner.join();
        baseline.push_back(ms_since(t0));
    }
    io.stop();
    loop.join();

    const double z50 = percentile(zovnet, 0.5), z99 = percentile(zovnet, 0.99);
    const double b50 = percentile(baseline, 0.5), b99 = percentile(baseline, 0.99);
    std::printf("remote `true` round trip over %d rounds\n", rounds);
    std::printf("  zovnet -e:                 p50 %.2f ms  p99 %.2f ms\n", z50, z99);
    std::printf("  TLS handshake + local run: p50 %.2f ms  p99 %.2f ms\n", b50, b99);
    std::printf("  ratio baseline/zovnet:     p50 %.2f  p99 %.2f\n", b50 / z50, b99 / z99);
    return 0;
}
