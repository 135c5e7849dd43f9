#pragma once
// The client's speed test (-t): measures the connection, the network, both
// disks and the compression levels against the daemon, and recommends a
// range of levels. Figures go to out, messages to err.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "net/daemon_link.h"

namespace runtime { class Config; }

namespace net {

class SpeedTest {
public:
    SpeedTest(runtime::Config& config, std::ostream& out, std::ostream& err);

    // The whole test; the exit status.
    int run();

    // Bytes of the network payload and disk sample (smaller in tests); the
    // generated client file is the largest multiple of 8 below.
    uint64_t test_bytes = 100000000;

    // Writes size bytes of log-like text (compressible as real logs are) to
    // path; throws when the file cannot be written.
    static void write_sample_file(const std::string& path, uint64_t size);

private:
    // The steps after the acceptance; the exit status.
    int measure(std::chrono::steady_clock::time_point connected);
    uint64_t client_disk_speed(std::string& sample, uint64_t* sample_bytes);
    void compression_speeds(const std::string& sample, uint64_t sample_bytes, uint64_t bottleneck,
                            int* recommended);

    runtime::Config& config_;
    std::ostream& out_;
    std::ostream& err_;
    DaemonLink link_;
};

}  // namespace net
