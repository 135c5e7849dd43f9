// A large file download through the console: the browser's "get-file" goes
// to zovserver, which passes it on from a zovagent, against curl fetching
// the same file from nginx over TLS on the same machine in the same run.
//
//   download_bench BUILD_DIR [MiB] [runs]     (default 2048 MiB, 3 runs)
//
// Installs BUILD_DIR into a temporary folder, starts zovserver and one
// zovagent there and nginx beside them (same certificate, same file), and
// downloads the file with curl from both, alternating, `runs` times. Prints
// the throughput of each download, the ratio console / nginx (min, median,
// max over the runs; goal >= 0.5) and the peak resident size (VmHWM) of
// zovserver and zovagent after all downloads (goal both < 64 MiB). The file
// (zeros written to disk) and everything else are removed at the end.
// Needs curl and nginx on the PATH (ZOV_BENCH_DEPS=1 scripts/install-deps.sh).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "https/codecs.h"
#include "tests/testkit/install.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/testkit.h"

namespace {

// Runs command through testkit::run_shell and returns its output. A non-zero exit throws with the
// command and its output, so any failed setup step or download ends main through its catch with
// exit code 1.
std::string sh(const std::string& command)
{
    const testkit::CommandResult r = testkit::run_shell(command);
    if (r.exit_code != 0)
        throw std::runtime_error("failed: " + command + "\n" + r.output);
    return r.output;
}

// One download as curl measured it. mib_per_s divides by 2^20 and by the seconds, which fetch
// checks are above zero: 2147483648 bytes in 4 s gives 512 MiB/s.
struct Download {
    uint64_t bytes = 0;
    double seconds = 0;
    double mib_per_s() const { return static_cast<double>(bytes) / (1 << 20) / seconds; }
};

// curl's own count and time of one download to /dev/null.
Download fetch(const std::string& curl_args)
{
    // The body goes to /dev/null, and -w prints only "size_download time_total". --fail turns an
    // HTTP error into a non-zero exit, which sh throws on.
    const std::string out = sh("curl -sS --fail -o /dev/null -w '%{size_download} %{time_total}' " + curl_args);
    Download d;
    // Both fields must parse and the time must be positive, or the text curl printed is thrown.
    if (std::sscanf(out.c_str(), "%llu %lf", reinterpret_cast<unsigned long long*>(&d.bytes), &d.seconds) != 2 ||
        d.seconds <= 0)
        throw std::runtime_error("curl said: " + out);
    return d;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

// Sorts its own copy. With an even count the upper middle is the median (four values give index
// 2). It needs at least one value, which main ensures by making runs at least 1.
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void start_nginx(const testkit::TempDir& dir, const testkit::TestCerts& certs, unsigned short port,
                 const std::string& root)
{
    sh("mkdir -p " + dir / "nginx/logs");
    testkit::write_file(dir / "password", certs.key_password + "\n");
    testkit::write_file(dir / "nginx/nginx.conf",
                        "worker_processes 1;\npid " + dir / "nginx/nginx.pid;\nerror_log " +
                            dir / "nginx/logs/error.log;\nevents { worker_connections 64; }\n"
                            "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:" +
                            std::to_string(port) + " ssl;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " +
                            certs.cert_pem + ";\n    ssl_certificate_key " + certs.key_pem +
                            ";\n    ssl_password_file " + dir / "password" + ";\n    root " + root +
                            ";\n  }\n}\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: download_bench BUILD_DIR [MiB] [runs]\n";
        return 2;
    }
    // Ignoring SIGPIPE lets a write to a closed pipe or socket fail with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A non-numeric size parses as 0 MiB. The run count is raised to at least 1 so spread always
    // has values.
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    try {
        testkit::Install install(argv[1]);
        install.install_all();
        const testkit::TempDir files;   // nginx's workers must reach the file
        const std::string file = files / "big.bin";
        // The folder gets mode 755 and the file 644 so nginx's worker processes can read it. The
        // file holds mib MiB of zeros.
        sh("chmod 755 " + testkit::sh_quote(files.path()) + " && dd if=/dev/zero of=" + testkit::sh_quote(file) +
           " bs=1M count=" + std::to_string(mib) + " status=none && chmod 644 " + testkit::sh_quote(file));

        const testkit::TestCerts certs = testkit::make_test_certs(install / "certs", "benchkey");
        // nginx must be told its port; our programs bind one of the system's
        // choice and report it in their logs.
        const unsigned short nginx_port = testkit::free_port();
        const std::string passphrase = "download-bench-passphrase";
        const std::string admin_password = "download-bench-admin";
        testkit::write_file(install / "zovserver/conf/zovserver.conf",
                            "[general]\n" + testkit::server_conf_lines(certs, 0) +
                                "session_timeout=3600\n");
        // The passphrase must match the one given when the agent is registered below.
        // download_root is the folder holding big.bin.
        testkit::write_file(install / "zovagent/conf/zovagent.conf",
                            "[general]\n" + testkit::server_conf_lines(certs, 0) + "passphrase=" +
                                passphrase + "\nworkdir=../standby\ndownload_root=" + files.path() + "\n");
        // Runs zovserver once with -x and the admin password before it starts serving; the login
        // below uses that same password.
        const testkit::ModeResult cleared =
            install.run(install / "zovserver/zovserver", {"-x", admin_password}, install / "zovserver");
        if (cleared.exit_code != 0)
            throw std::runtime_error("zovserver -x: " + cleared.out + cleared.err);
        start_nginx(files, certs, nginx_port, files.path());

        const std::string console_log = install / "zovserver/log/zovserver.log";
        const std::string agent_log = install / "zovagent/log/zovagent.log";
        // Marks taken before the programs start make wait_reported_port read only lines written
        // after this point, not a port left in the log from an earlier start.
        const std::size_t console_log_start = testkit::log_mark(console_log);
        const std::size_t agent_log_start = testkit::log_mark(agent_log);
        testkit::Child console({install / "zovserver/zovserver", "-d", "start", "-i"}, install / "zovserver", {},
                               install / "zovserver.out");
        testkit::Child agent({install / "zovagent/zovagent", "-d", "start", "-i"}, install / "zovagent", {},
                             install / "zovagent.out");
        testkit::Child nginx({"nginx", "-p", files / "nginx/", "-c", files / "nginx/nginx.conf", "-g",
                              "daemon off;"});
        const unsigned short console_port =
            console.wait_reported_port(console_log, console_log_start, std::chrono::seconds(30));
        const unsigned short agent_port = agent.wait_reported_port(agent_log, agent_log_start, std::chrono::seconds(30));
        // A reported port of 0 means none appeared within 30 s. The captured output of both
        // programs goes into the error.
        if (console_port == 0 || agent_port == 0 || !nginx.wait_listening(nginx_port, std::chrono::seconds(30)))
            throw std::runtime_error("a program does not listen:\n" + testkit::read_file(install / "zovserver.out") +
                                     testkit::read_file(install / "zovagent.out"));

        const std::string curl = "--cacert " + testkit::sh_quote(certs.ca_pem) + " ";
        const std::string console_url = "https://127.0.0.1:" + std::to_string(console_port);
        // -D - sends the response headers to standard output so the session cookie can be read
        // from them.
        const std::string head = sh("curl -sS -D - -o /dev/null " + curl + "--data-urlencode login=admin "
                                    "--data-urlencode " + testkit::sh_quote("password=" + admin_password) + " " +
                                    console_url + "/api/login");
        const std::size_t at = head.find("session_id=");
        if (at == std::string::npos)
            throw std::runtime_error("login refused:\n" + head);
        // 11 is the length of "session_id=". The token runs to the first ';', CR or LF:
        // "session_id=abc; Path=/" gives "abc".
        const std::string token = head.substr(at + 11, head.find_first_of(";\r\n", at) - at - 11);
        const std::string cookie = "-b " + testkit::sh_quote("session_id=" + token) + " ";
        sh("curl -sS --fail -o /dev/null " + curl + cookie + "--data " +
           testkit::sh_quote("operation=new&host=127%2E0%2E0%2E1&port=" + std::to_string(agent_port) +
                             "&os=linux&passphrase=" + https::url_encode(passphrase) + "&userids=") +
           " " + console_url + "/api/agent");

        // The file is asked for by its absolute path, URL-encoded, under the agent's
        // download_root.
        const std::string via_console =
            curl + cookie + testkit::sh_quote(console_url + "/api/run/get-file?agentid=1&filename=" + https::url_encode(file));
        const std::string from_nginx = curl + "https://127.0.0.1:" + std::to_string(nginx_port) + "/big.bin";
        // The exact byte count each download must report: 2048 MiB gives 2147483648.
        const uint64_t expected = mib << 20;
        std::vector<double> ratios, ours, theirs;
        // nginx and the console take turns within each run, so a slow spell of the machine tends
        // to hit both.
        for (int i = 0; i < runs; ++i) {
            const Download n = fetch(from_nginx);
            const Download c = fetch(via_console);
            if (n.bytes != expected || c.bytes != expected)
                throw std::runtime_error("short download: nginx " + std::to_string(n.bytes) + ", console " +
                                         std::to_string(c.bytes));
            theirs.push_back(n.mib_per_s());
            ours.push_back(c.mib_per_s());
            // The ratio is taken per run, so its spread comes from paired downloads rather than
            // from dividing two medians.
            ratios.push_back(c.mib_per_s() / n.mib_per_s());
        }
        // Peak sizes are read while the processes still live, after every download has finished.
        const uint64_t console_peak = testkit::peak_rss(console.pid());
        const uint64_t agent_peak = testkit::peak_rss(agent.pid());
        console.signal_group(SIGTERM);
        agent.signal_group(SIGTERM);
        // The programs' groups get SIGTERM and nginx gets SIGQUIT. Each is then given up to 10 s
        // to end.
        nginx.signal_group(SIGQUIT);
        console.finish(std::chrono::seconds(10));
        agent.finish(std::chrono::seconds(10));
        nginx.finish(std::chrono::seconds(10));

        // Each spread is built from runs values, at least one.
        const Spread o = spread(ours), t = spread(theirs), r = spread(ratios);
        std::printf("Download of %llu MiB with curl over TLS on loopback, %d runs (min / median / max):\n"
                    "  nginx (baseline)            %7.1f / %7.1f / %7.1f MiB/s\n"
                    "  zovserver from zovagent     %7.1f / %7.1f / %7.1f MiB/s\n"
                    "  ratio console / nginx       %7.2f / %7.2f / %7.2f   (goal >= 0.5)\n"
                    "Peak resident size after all downloads (goal < 64 MiB each):\n"
                    "  zovserver %.1f MiB, zovagent %.1f MiB (%.3fx and %.3fx the file)\n",
                    static_cast<unsigned long long>(mib), runs, t.min, t.median, t.max, o.min, o.median, o.max,
                    r.min, r.median, r.max, static_cast<double>(console_peak) / (1 << 20),
                    static_cast<double>(agent_peak) / (1 << 20),
                    static_cast<double>(console_peak) / static_cast<double>(expected),
                    static_cast<double>(agent_peak) / static_cast<double>(expected));
    } catch (const std::exception& e) {
        // Every failure above arrives here as an exception. The message is printed and the exit
        // code is 1.
        std::cerr << "download_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
