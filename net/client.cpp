/*
 * Drives the client's two requests over one DaemonLink. For a remote command, output frames are
 * copied to out until one carries an exit code. For a file, the request carries the size and level
 * and the daemon's acceptance is read. A Buffer then pushes the blocks while a progress loop polls
 * its counters. Finally the end marker is written, and the daemon's last frame decides the exit
 * status. Anything thrown on the way becomes one message on err and status 1.
 */
#include "net/client.h"

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "net/buffer.h"
#include "net/messages.h"
#include "net/progress_line.h"
#include "runtime/config.h"
#include "runtime/messages.h"
#include "runtime/number_text.h"

namespace net {

Client::Client(runtime::Config& config, std::ostream& out, std::ostream& err)
    : config_(config), out_(out), err_(err), link_(config, err)
{
}

int Client::exit_status(const std::string& exit_code)
{
    int32_t code = 0;
    if (!runtime::parse_number(exit_code, &code))
        return 1;
    if (code == 0)
        return 0;
    // The code's bits are taken as unsigned, so a negative code keeps its low byte: -1 gives 255
    // and 3 gives 3. A code of 256 has low byte 0, which becomes 1 so that a failure never reads
    // as success.
    const int low = static_cast<int>(static_cast<uint32_t>(code) & 0xFF);
    return low == 0 ? 1 : low;
}

int Client::run_command()
{
    try {
        if (!link_.resolve())
            return 1;
        Tree req = link_.request("command");
        req.put("command", config_.get("command"));
        // A request the daemon would not read is not sent.
        const std::string frame = DaemonLink::request_frame(req);
        link_.connect();
        link_.send(frame);
        for (;;) {
            Tree frame;
            if (!link_.next_frame(&frame))
                return 1;
            const std::string data = frame.get<std::string>("data", "");
            out_.write(data.data(), static_cast<std::streamsize>(data.size()));
            out_.flush();
            // A frame's data is written before its exit code is looked at, so the text of the last
            // frame still reaches out.
            if (const auto code = frame.get_optional<std::string>("exit_code")) {
                if (const auto ec = link_.close())
                    out_ << msg::shutdown_error << ec.message() << std::endl;
                return exit_status(*code);
            }
            // A frame that says "success" "false" ends the command with status 1 once its reason
            // is printed.
            if (link_.refused(frame))
                return 1;
        }
    } catch (const std::exception& e) {
        err_ << msg::error << e.what() << std::endl;
        return 1;
    }
}

namespace {

// Eight zero bytes, of which transfer writes MessageFrame::length_size: the end marker, a length
// field of 0.
const char* const zero_length = "\0\0\0\0\0\0\0\0";

}  // namespace

bool Client::verbose() const
{
    int32_t value = 0;
    return runtime::parse_number(config_.get("verbose"), &value) && value == 1;
}

int Client::send_file()
{
    try {
        if (!link_.resolve())
            return 1;
        const std::string file = config_.get("file");
        std::error_code ec;
        // The name itself is checked, without following a symlink; any other failure to size the
        // file throws from file_size into the catch below.
        if (file.empty() || std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) {
            err_ << msg::file_word << file << msg::not_found << std::endl;
            return 1;
        }
        const uint64_t size = std::filesystem::file_size(file);
        link_.connect();
        int32_t level = 0;
        // The level is parsed before the request frame is written, so a malformed setting throws
        // before the daemon sees a request.
        if (!runtime::parse_number(config_.get("general.compress"), &level))
            throw std::invalid_argument("general.compress is not a number: " + config_.get("general.compress"));
        Tree req = link_.request("file");
        req.put("file", config_.get("output"));
        req.put("compress", std::to_string(level));
        req.put("size", std::to_string(size));
        link_.send(DaemonLink::request_frame(req));
        // Nothing is sent to a daemon whose answer cannot be read.
        if (!link_.accepted())
            return 1;
        return transfer(file, size);
    } catch (const std::exception& e) {
        err_ << runtime::msg::error_prefix << e.what() << std::endl;
        return 1;
    }
}

void Client::show_progress(const Buffer& buffer)
{
    ProgressLine line(std::time(nullptr));
    // The first 50 ms let the stages start before the first check. After that the counters are
    // looked at every 200 ms, until stage 1 has read the whole file or a stage failed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (!buffer.stage1_done.load() && !buffer.aborted.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!verbose())
            continue;
        // The spaces wipe the previous line before the carriage return rewrites it; this happens
        // only when line.next returns text.
        if (auto text = line.next(buffer.total_size, buffer.remaining.load(), buffer.wire_bytes.load(),
                                  buffer.level, std::time(nullptr)))
            out_ << '\r' << std::string(53, ' ') << '\r' << *text << std::flush;
    }
}

void Client::send_blocks(const std::string& file, uint64_t size, uint64_t* wire_bytes, std::string* failure)
{
    Buffer buffer(link_.stream(), file, size, static_cast<int>(config_.settings.get<int32_t>("general.compress")),
                  &config_);
    buffer.start_send();
    show_progress(buffer);
    if (verbose())
        out_ << '\r' << msg::wait_for_sync << std::string(41, ' ') << std::flush;
    // join waits for all three stages, so wire_bytes is final and error_text may be read.
    buffer.join();
    *wire_bytes = buffer.wire_bytes.load();
    if (buffer.aborted.load())
        *failure = buffer.error_text;
}

int Client::finish_transfer(const std::string& failure)
{
    // A daemon that refuses the transfer half-way says why in its last
    // frame and closes; the frame is read even when writing failed since,
    // so the reason is printed once, in place of what the client saw.
    Tree end;
    // Only the reading of the daemon's last frame is guarded here. A throw there prints the local
    // failure when there is one, else the exception's text.
    try {
        if (!link_.next_frame(&end))
            return 1;
    } catch (const std::exception& e) {
        err_ << runtime::msg::error_prefix << (failure.empty() ? e.what() : failure) << std::endl;
        return 1;
    }
    if (end.get<std::string>("success", "") == "false") {
        err_ << msg::server_error << end.get<std::string>("respond", "") << std::endl;
        return 1;
    }
    if (!failure.empty()) {
        err_ << runtime::msg::error_prefix << failure << std::endl;
        return 1;
    }
    if (verbose())
        out_ << msg::send_done << std::endl;
    link_.close_and_log();
    return 0;
}

int Client::transfer(const std::string& file, uint64_t size)
{
    uint64_t wire_bytes = 0;
    std::string failure;
    // A size of 0 never starts a Buffer; only the end marker follows the accepted request.
    if (size > 0)
        send_blocks(file, size, &wire_bytes, &failure);
    if (verbose())
        out_ << '\r' << std::string(62, ' ') << '\r' << msg::file_size << size << '\n' << msg::send_bytes
             << wire_bytes << std::endl;
    try {
        // The end marker is written even after the Buffer failed, so the daemon sees the stream
        // end after whatever blocks it got.
        link_.send(zero_length, MessageFrame::length_size);
    } catch (const std::exception& e) {
        // The connection broke: what the daemon said before is still read.
        if (failure.empty())
            failure = e.what();
    }
    return finish_transfer(failure);
}

}  // namespace net
