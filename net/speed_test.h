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
    // Sends payload as one frame; the network speed (printed).
    uint64_t network_speed(const std::string& payload);
    // Whether the folder that is to hold "client-file" exists.
    bool client_folder_exists() const;
    uint64_t client_disk_speed(std::string& sample, uint64_t* sample_bytes);
    // The daemon's disk speed from its frame (printed; 0 when unreadable);
    // false when no frame came.
    bool server_disk_speed(uint64_t* speed);
    void compression_speeds(const std::string& sample, uint64_t sample_bytes, uint64_t bottleneck,
                            int* recommended);
    // The long-running test and the recommendation; the exit status.
    int finish(int recommended);

    runtime::Config& config_;
    std::ostream& out_;
    std::ostream& err_;
    DaemonLink link_;
};

}  // namespace net
