#include "net/test_request.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "net/messages.h"
#include "runtime/config.h"
#include "runtime/log_line.h"
#include "runtime/number_text.h"
#include "runtime/safe_file.h"
#include "runtime/write_all.h"

namespace net {

namespace {

// Nanoseconds since the steady clock's epoch.
uint64_t now_ns()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Writes bytes to path, as a new file of ours, syncs them to the disk and
// removes the file again; "" on success, else the reason. The path is in a
// folder the client chose: a link, a folder or a file of another account
// there is refused and left alone (a left-over test file of ours is
// replaced).
std::string write_test_file(const std::string& path, const std::string& bytes)
{
    runtime::UniqueFd fd;
    try {
        fd = runtime::SafeFile::create_new(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    std::string error;
    if (const int code = runtime::write_all(fd.get(), bytes))
        error = "cannot write " + path + ": " + std::strerror(code);
    if (error.empty() && ::fsync(fd.get()) != 0)
        error = "cannot sync " + path + ": " + std::strerror(errno);
    runtime::SafeFile::remove_if_same(path, fd.get());
    if (fd.close() != 0 && error.empty())
        error = "cannot close " + path + ": " + std::strerror(errno);
    return error;
}

}  // namespace

int32_t TestRequest::minutes_of(const Tree& request)
{
    int32_t minutes = 0;
    if (!runtime::parse_number(request.get<std::string>("test", ""), &minutes) || minutes < 0)
        minutes = 0;
    if (minutes > max_test_minutes)
        throw std::runtime_error("test of " + std::to_string(minutes) + " minutes is above the limit of " +
                                 std::to_string(max_test_minutes));
    return minutes;
}

void TestRequest::serve(Tree& request)
{
    const int32_t minutes = minutes_of(request);
    Tree reply = acceptance();
    send(reply);
    config_.logger.trace(msg::got_test + runtime::LogLine::escaped(request.get<std::string>("test", "")));

    std::string payload = read_exactly(stream_, read_length(stream_), max_test_payload);
    const std::string file = request.get<std::string>("file", "");
    config_.logger.trace(msg::network_test);
    config_.logger.trace(msg::disk_test + runtime::LogLine::escaped(file));
    measure_disk(file, std::move(payload), reply);
    send(reply);

    config_.logger.trace(msg::long_test);
    if (minutes > 0)
        std::this_thread::sleep_for(std::chrono::minutes(minutes));
    send(reply);
}

void TestRequest::measure_disk(const std::string& file, std::string payload, Tree& reply)
{
    const uint64_t t0 = now_ns();
    const std::string error = write_test_file(file, payload);
    const uint64_t t1 = now_ns();
    const uint64_t bytes = payload.size();
    std::string().swap(payload);
    const uint64_t ms = std::max<uint64_t>(1, (t1 - t0) / 1000000);
    const uint64_t speed = (bytes * 1000 / ms) >> 20;

    if (error.empty()) {
        reply.put("data", std::to_string(speed));
    } else {
        // A disk that could not take the file has no speed to report.
        reply.put("success", "false");
        reply.put("respond", error);
        reply.put("data", "0");
        config_.logger.error(msg::disk_test + runtime::LogLine::escaped(error));
    }
    config_.logger.trace(msg::disk_test + std::to_string(speed));
}

}  // namespace net
