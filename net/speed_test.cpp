/*
 * Runs the client side of a speed test over one DaemonLink. After a "test" request is accepted, it
 * sends one payload frame for the network speed, reads the client file for the local disk speed
 * and takes the daemon's disk figure from its next frame. It then times zstd levels 1 to 9 on the
 * sample it read, and waits for the daemon's last frame after the long-running test. The slowest
 * of the three speeds sets the recommended level.
 */
#include "net/speed_test.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <zstd.h>

#include "net/messages.h"
#include "net/zstd_context.h"
#include "runtime/config.h"
#include "runtime/number_text.h"

namespace net {

namespace {

using steady = std::chrono::steady_clock;

// Never returns 0, so speed_of never divides by zero; a step under 1 ms counts as 1 ms.
uint64_t ms_since(steady::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 1;
}

// Whole MiB per second of bytes over ms milliseconds, in 64 bits.
uint64_t speed_of(uint64_t bytes, uint64_t ms)
{
    // Bytes per second shifted right by 20; e.g. 100000000 bytes in 500 ms is 200000000 B/s, which
    // gives 190. The 128-bit product cannot overflow.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(bytes) * 1000 / ms) >> 20);
}

}  // namespace

SpeedTest::SpeedTest(runtime::Config& config, std::ostream& out, std::ostream& err)
    : config_(config), out_(out), err_(err), link_(config, err)
{
}

void SpeedTest::write_sample_file(const std::string& path, uint64_t size)
{
    static const char* const levels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};
    static const char* const actions[] = {"accepted connection from", "sent block to", "closed session of",
                                          "checkpoint written for", "retrying request of"};
    std::mt19937 gen(static_cast<uint32_t>(steady::now().time_since_epoch().count()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string text;
    uint64_t written = 0;
    uint64_t stamp = 1700000000000ull;
    while (written < size && out) {
        text.clear();
        // Each block is built to at least 1 MiB of whole lines, then cut to what is still missing,
        // so the file is exactly size bytes unless a write fails.
        while (text.size() < (1u << 20)) {
            stamp += gen() % 997;
            text += std::to_string(stamp / 1000) + "." + std::to_string(100 + stamp % 900) + " " +
                    levels[gen() % 6] + " worker-" + std::to_string(gen() % 32) + " " + actions[gen() % 5] +
                    " 10.0." + std::to_string(gen() % 8) + "." + std::to_string(gen() % 250) + " id=" +
                    std::to_string(gen() % 100000) + " bytes=" + std::to_string(gen() % 65536) + "\n";
        }
        const uint64_t n = std::min<uint64_t>(text.size(), size - written);
        out.write(text.data(), static_cast<std::streamsize>(n));
        written += n;
    }
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

int SpeedTest::run()
{
    try {
        // The connection time covers name resolution as well as connecting.
        const steady::time_point t0 = steady::now();
        if (!link_.resolve())
            return 1;
        link_.connect();
        const steady::time_point t1 = steady::now();
        out_ << msg::connection_time << std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()
             << msg::milliseconds << std::endl;
        Tree req = link_.request("test");
        req.put("test", config_.get("test", "0"));
        req.put("file", config_.get("server-file"));
        link_.send(DaemonLink::request_frame(req));
        if (!link_.accepted())
            return 1;
        return measure(t1);
    } catch (const std::exception& e) {
        err_ << msg::error << e.what() << std::endl;
        return 1;
    }
}

int SpeedTest::measure(steady::time_point connected)
{
    out_ << msg::response_time
         << std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - connected).count()
         << msg::milliseconds << std::endl;
    // One zero-filled buffer of test_bytes serves as the network payload and, later, as the disk
    // read buffer and the compression sample.
    std::string sample(test_bytes, '\0');
    const uint64_t network = network_speed(sample);
    if (!client_folder_exists()) {
        err_ << msg::client_file_invalid << std::endl;
        return 1;
    }
    uint64_t sample_bytes = 0;
    const uint64_t disk = client_disk_speed(sample, &sample_bytes);
    uint64_t server = 0;
    if (!server_disk_speed(&server))
        return 1;
    int recommended = 0;
    // The slowest of the three speeds is the bar that each compression level must meet.
    compression_speeds(sample, sample_bytes, std::min({network, disk, server}), &recommended);
    std::string().swap(sample);
    return finish(recommended);
}

uint64_t SpeedTest::network_speed(const std::string& payload)
{
    char length[MessageFrame::length_size];
    MessageFrame::put_length(length, payload.size());
    const steady::time_point t = steady::now();
    link_.send(length, sizeof length);
    link_.send(payload);
    const uint64_t network = speed_of(payload.size(), ms_since(t));
    out_ << msg::network_speed << network << msg::speed_unit << std::endl;
    return network;
}

bool SpeedTest::client_folder_exists() const
{
    const std::filesystem::path p = std::filesystem::absolute(config_.get("client-file"));
    std::error_code ec;
    return std::filesystem::is_directory(p.parent_path(), ec);
}

bool SpeedTest::server_disk_speed(uint64_t* speed)
{
    Tree disk_frame;
    if (!link_.next_frame(&disk_frame, true))
        return false;
    // An absent or unreadable "data" counts as 0 MiB/s instead of failing.
    if (!runtime::parse_number(disk_frame.get<std::string>("data", ""), speed))
        *speed = 0;
    out_ << msg::server_disk_speed << *speed << msg::speed_unit << std::endl;
    return true;
}

int SpeedTest::finish(int recommended)
{
    // Printed before the wait, because the daemon sends the last frame only after sleeping the
    // requested minutes.
    out_ << msg::time_test << std::endl;
    Tree last;
    if (!link_.next_frame(&last))
        return 1;
    int32_t minutes = 0;
    // The minutes printed are the client's own "test" setting, or 0 when it does not parse.
    if (!runtime::parse_number(config_.get("test"), &minutes))
        minutes = 0;
    out_ << msg::long_running << minutes << msg::minutes << msg::recommended_level << recommended << std::endl;
    // The figures are printed even when the last frame is a refusal; the status is then 1.
    if (link_.refused(last))
        return 1;
    link_.close_and_log();
    out_ << msg::test_done << std::endl;
    return 0;
}

uint64_t SpeedTest::client_disk_speed(std::string& sample, uint64_t* sample_bytes)
{
    const std::string p = std::filesystem::absolute(config_.get("client-file")).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) {
        out_ << msg::creating_temp_file << p << std::endl;
        try {
            // Timing starts after this, so creating the file is not counted; with the default
            // test_bytes the file is 99999992 bytes.
            write_sample_file(p, (test_bytes - 1) / 8 * 8);
        } catch (const std::exception&) {
            // A name that cannot be a file (a folder) leaves nothing written.
        }
    }
    const steady::time_point t = steady::now();
    std::ifstream in(config_.get("client-file"), std::ios::binary);
    uint64_t got = 0;
    while (in) {
        // Reads the whole file in buffer-sized chunks; each read overwrites the buffer from its
        // start.
        in.read(&sample[0], static_cast<std::streamsize>(sample.size()));
        const uint64_t n = static_cast<uint64_t>(in.gcount());
        if (n == 0)
            break;
        *sample_bytes = n;   // the sample is what the last read left in the buffer
        got += n;
    }
    in.close();
    std::error_code size_ec;
    const uint64_t size = std::filesystem::file_size(config_.get("client-file"), size_ec);
    // The file's size is used when it can be taken; otherwise the count of bytes read is used.
    const uint64_t disk = speed_of(size_ec ? got : size, ms_since(t));
    out_ << msg::client_disk_speed << disk << msg::speed_unit << std::endl;
    return disk;
}

void SpeedTest::compression_speeds(const std::string& sample, uint64_t sample_bytes, uint64_t bottleneck,
                                int* recommended)
{
    // The bound is for the whole buffer, so any sample_bytes up to its size fits the output.
    const std::size_t bound = ZSTD_compressBound(sample.size());
    const auto output = std::make_unique<char[]>(bound);
    const CompressContext context = new_compress_context();
    for (int level = 1; level <= 9; ++level) {
        // Only the compression itself is timed, on the bytes that were read.
        const steady::time_point t = steady::now();
        const std::size_t r = ZSTD_compressCCtx(context.get(), output.get(), bound, sample.data(),
                                                static_cast<std::size_t>(sample_bytes), level);
        const uint64_t speed = speed_of(sample_bytes, ms_since(t));
        // A failed compression is reported, but its timing is still printed and still counts
        // toward the recommendation.
        if (ZSTD_isError(r))
            out_ << msg::compression_error << std::endl;
        out_ << msg::compression_speed << level << msg::level_separator << speed << msg::speed_unit << std::endl;
        // The recommendation is the last level in 1..9 that keeps up with the bottleneck, and it
        // stays 0 when none does; e.g. speeds 400, 300, 150 and then below 100, against a
        // bottleneck of 100, give 3.
        if (speed >= bottleneck)
            *recommended = level;
    }
}

}  // namespace net
