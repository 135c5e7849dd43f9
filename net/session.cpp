#include "net/session.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>

#include "net/buffer.h"
#include "net/part_file.h"
#include "net/net_config.h"
#include "net/progress_line.h"
#include "net/utf8_carry.h"
#include "runtime/command_mask.h"
#include "runtime/config.h"
#include "runtime/errno_error.h"
#include "runtime/guess_throttle.h"
#include "runtime/number_text.h"
#include "runtime/runner.h"
#include "runtime/safe_file.h"
#include "runtime/secret_match.h"
#include "runtime/write_all.h"

namespace asio = boost::asio;

namespace net {

std::atomic<int> Session::live_{0};

namespace {

constexpr uint64_t default_data_timeout_s = 120;
constexpr std::chrono::milliseconds linger_time{2000};
constexpr std::chrono::milliseconds linger_idle{200};
constexpr uint64_t linger_bytes = 64ull << 20;

Tree acceptance()
{
    Tree reply;
    reply.put("success", "true");
    reply.put("respond", "OK");
    return reply;
}

// Milliseconds since the steady clock's epoch, from its nanoseconds.
uint64_t now_ns()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Syncs the folder that holds path, so that a rename in it is on the disk.
void sync_folder_of(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw runtime::errno_error("cannot open folder " + folder);
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0)
        throw runtime::errno_error("cannot sync folder " + folder, error);
}

bool entry_exists(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

template <class T>
T number_of(const Tree& request, const std::string& key)
{
    T value{};
    const std::string text = request.get<std::string>(key);
    if (!runtime::parse_number(text, &value))
        throw std::invalid_argument(key + " is not a number: " + text);
    return value;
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

Session::Session(asio::io_context& io_context, asio::ssl::context& context, runtime::Config* configuration)
    : transport::Connection(io_context, context),
      config(configuration)
{
    ++live_;
}

Session::~Session()
{
    auto& socket = stream.lowest_layer();
    const bool logging = listener_running();
    if (socket.is_open()) {
        if (served_)
            linger();
        boost::system::error_code cancel_error, close_error;
        socket.cancel(cancel_error);
        socket.close(close_error);
        if ((cancel_error || close_error) && logging)
            config->logger.debug("Closing connection error");
    }
    if (logging)
        config->logger.debug("Closing connection");
    --live_;
}

void Session::linger()
{
    const int fd = socket().native_handle();
    if (::shutdown(fd, SHUT_WR) != 0)
        return;
    const auto end = std::chrono::steady_clock::now() + linger_time;
    char sink[65536];
    uint64_t taken = 0;
    while (taken < linger_bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min(left, linger_idle).count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return;   // the peer has been quiet for a while
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        taken += static_cast<uint64_t>(n);
    }
}

transport::Connection::Timing Session::opening_timing(bool) const
{
    // The handshake and the whole request frame share the start deadline.
    Timing timing;
    timing.first_bytes = start_timeout;
    timing.whole = start_timeout;
    return timing;
}

std::size_t Session::opening_wanted(const std::string& data)
{
    if (data.size() < MessageFrame::length_size)
        return MessageFrame::length_size - data.size();
    frame_length = MessageFrame::get_length(reinterpret_cast<const unsigned char*>(data.data()));
    // Before the passphrase is checked a frame is small: nothing is read of
    // a longer one.
    if (frame_length > MessageFrame::max_request_length)
        throw FrameTooLong(frame_length);
    const uint64_t whole = MessageFrame::length_size + frame_length;
    return static_cast<std::size_t>(whole - data.size());
}

void Session::handshake_done()
{
    config->logger.debug("Connection handshake: " + peer_address());
}

void Session::opening_failed(const std::string& reason, bool peer_spoke)
{
    if (peer_spoke)
        config->logger.error("Session Error: " + reason);
}

bool Session::serve(std::string opening)
{
    served_ = true;
    try {
        serve_request(opening.substr(MessageFrame::length_size));
    } catch (const std::exception& e) {
        config->logger.error(std::string("Session Error: ") + runtime::Logger::escaped(e.what()));
    }
    return false;
}

void Session::serve_request(const std::string& frame)
{
    Tree request;
    if (!MessageFrame::parse(frame, &request, MessageFrame::Utf8::checked))
        throw FrameParseError(frame);
    stream.next_layer().set_timeout(
        1000 * config->number<uint64_t>(NetConfig::data_timeout_key, default_data_timeout_s));

    Tree reply;
    const std::string sent = request.get<std::string>("passphrase");
    const std::string expected = config->settings.get<std::string>("general.passphrase");
    const auto verdict = runtime::GuessThrottle::program().attempt(
        peer_address(), [&sent, &expected] { return runtime::secrets_match(sent, expected); });
    if (verdict == runtime::GuessThrottle::Verdict::accepted) {
        reply = acceptance();
        config->logger.trace("password accepted");
        // A known peer leaves its address's count under the caps.
        signed_in();
    } else {
        config->logger.trace("password not accepted");
        if (verdict == runtime::GuessThrottle::Verdict::dropped)
            throw std::runtime_error("too many wrong passphrases, connection dropped");
        reply.put("success", "false");
        reply.put("respond", refusal_text);
        write_frame(stream, reply);
        config->logger.warning(refusal_text);
        return;
    }

    const std::string type = request.get<std::string>("type");
    if (type == "test")
        serve_test(request, reply);
    else if (type == "command")
        serve_command(request);
    else if (type == "file")
        serve_file(request, reply);
}

void Session::serve_test(const Tree& request, Tree& reply)
{
    int32_t minutes = 0;
    if (!runtime::parse_number(request.get<std::string>("test", ""), &minutes) || minutes < 0)
        minutes = 0;
    if (minutes > max_test_minutes)
        throw std::runtime_error("test of " + std::to_string(minutes) + " minutes is above the limit of " +
                                 std::to_string(max_test_minutes));
    write_frame(stream, reply);
    config->logger.trace("Got test: " + runtime::Logger::escaped(request.get<std::string>("test", "")));

    std::string payload = read_exactly(stream, read_length(stream), max_test_payload);
    const std::string file = request.get<std::string>("file", "");
    config->logger.trace("network speed test");
    config->logger.trace("disk speed test: " + runtime::Logger::escaped(file));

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
        config->logger.error("disk speed test: " + runtime::Logger::escaped(error));
    }
    config->logger.trace("disk speed test: " + std::to_string(speed));
    write_frame(stream, reply);

    config->logger.trace("long test");
    if (minutes > 0)
        std::this_thread::sleep_for(std::chrono::minutes(minutes));
    write_frame(stream, reply);
}

void Session::send_output(const std::string& data, Tree& frame)
{
    frame.clear();
    frame.put("success", "true");
    frame.put("type", "data");
    frame.put("data", data);
    config->logger.trace("output: " + data);
    write_frame(stream, frame);
}

bool Session::client_gone(std::chrono::milliseconds wait)
{
    pollfd pfd{socket().native_handle(), POLLIN | POLLRDHUP, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    return rc > 0 && (pfd.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Session::serve_command(Tree& request)
{
    write_frame(stream, acceptance());
    const std::string command = request.get<std::string>("command", "");
    config->logger.trace("Got command: " + runtime::Logger::escaped(runtime::mask_password_option(" " + command, "********").substr(1)));

    // The Runner holds a few chunks; a client that reads slowly makes the
    // write below wait, and the command waits with it. A client that goes
    // (a write fails, or it closes its end) leaves the Runner, which ends the
    // command's process group.
    runtime::Runner runner(command, config->number<uint64_t>(NetConfig::buffer_size_key, 1048576));
    runner.work_dir = config->get("general.workdir");
    runner.start();

    // A frame never ends inside a UTF-8 sequence: the client may check
    // each frame's text on its own.
    Utf8Carry carry;
    Tree& frame = request;
    auto idle = std::chrono::milliseconds(1);
    for (;;) {
        const bool finished = runner.finished.load(std::memory_order_acquire) != 0;
        if (finished && runner.has_data() == 0)
            break;
        const runtime::OutputChunk chunk = runner.pop();
        if (chunk.length == 0) {
            // Short waits first, so that a quick command answers quickly.
            // The client sends nothing more after its request: anything it
            // sends now is its end.
            if (client_gone(idle)) {
                config->logger.warning("The client of the command has gone: the command is ended");
                return;
            }
            idle = std::min(idle * 2, std::chrono::milliseconds(10));
            continue;
        }
        idle = std::chrono::milliseconds(1);
        const std::string data = carry.take(chunk.view());
        if (!data.empty())
            send_output(data, frame);
    }
    const std::string rest = carry.flush();
    if (!rest.empty())
        send_output(rest, frame);
    if (!runner.error.empty()) {
        // No child ran (a work folder that is missing, for one): the client
        // reads why where the command's own messages would be.
        const std::string why = "Cannot run the command: " + runner.error;
        config->logger.error(why);
        send_output(why + "\n", frame);
    }

    frame.clear();
    frame.put("success", "true");
    frame.put("type", "data");
    frame.put("data", "");
    frame.put("exit_code", std::to_string(runner.exit_code));
    config->logger.trace("exit_code: " + std::to_string(runner.exit_code));
    write_frame(stream, frame);
}

void Session::serve_file(Tree& request, Tree& reply)
{
    const std::string target = request.get<std::string>("file");
    config->logger.trace("Got file : " + runtime::Logger::escaped(target));
    config->logger.trace("compression : " + runtime::Logger::escaped(request.get<std::string>("compress", "")));
    config->logger.trace("size : " + runtime::Logger::escaped(request.get<std::string>("size", "")));
    const uint64_t size = number_of<uint64_t>(request, "size");
    const int32_t level = number_of<int32_t>(request, "compress");

    bool ok = false;
    std::string error;
    uint64_t wire_bytes = 0;
    std::unique_ptr<PartFile> part;
    std::string refusal;
    if (!entry_exists(std::filesystem::path(target).parent_path().string()))
        refusal = missing_folder_text;
    else if (std::filesystem::is_directory(std::filesystem::symlink_status(target)))
        refusal = target + " is a folder";
    else if (size > 0)
        refusal = claim_part_file(target, &part);
    if (refusal.empty()) {
        write_frame(stream, reply);
        ok = size > 0 ? receive_into(*part, size, level, &wire_bytes, &error) : receive_empty(target, &error);
    } else {
        // Nothing is written: the refusal, then the end of the transfer.
        reply.clear();
        reply.put("success", "false");
        reply.put("respond", refusal);
        write_frame(stream, reply);
        config->logger.error(refusal);
        error = refusal == missing_folder_text ? "" : refusal;
    }
    config->logger.trace("got bytes(with headers): " + std::to_string(wire_bytes));
    request.clear();
    request.put("success", ok ? "true" : "false");
    request.put("type", "file");
    request.put("respond", error);
    write_frame(stream, request);
}

std::string Session::claim_part_file(const std::string& target, std::unique_ptr<PartFile>* part)
{
    try {
        *part = std::make_unique<PartFile>(target);
        return "";
    } catch (const PartFile::Busy& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool Session::receive_into(PartFile& part, uint64_t size, int32_t level, uint64_t* wire_bytes,
                           std::string* error)
{
    Buffer buffer(stream, part.path(), size, level, config);
    buffer.receive_into(part.writer());
    buffer.start_receive();
    const bool progress = config->settings.get<int>("general.debug", 0) >= 4;
    ProgressLine line(std::time(nullptr));
    while (!buffer.stage2_done.load() && !buffer.aborted.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (progress) {
            if (auto text = line.next(buffer.total_size, buffer.remaining.load(), buffer.wire_bytes.load(),
                                      buffer.level, std::time(nullptr)))
                config->logger.debug(*text);
        }
    }
    config->logger.trace("Syncronisation buffers");
    buffer.join();
    *wire_bytes = buffer.wire_bytes.load();
    if (buffer.aborted.load()) {
        // Nothing half-received stays behind (the part file goes with its
        // owner); an existing target is untouched.
        *error = buffer.error_text;
        return false;
    }
    config->logger.trace("Renaming tmp to real file name");
    try {
        part.rename_over_target();
    } catch (const std::exception& e) {
        // Someone else's file at the ".part" name is neither renamed nor removed.
        *error = e.what();
        config->logger.error(*error);
        return false;
    }
    if (config->settings.get<bool>(NetConfig::fsync_key, true))
        sync_folder_of(part.path());
    return true;
}

bool Session::receive_empty(const std::string& target, std::string* error)
{
    try {
        runtime::SafeFile::open(target, O_WRONLY | O_CREAT | O_TRUNC);
    } catch (const std::exception& e) {
        *error = "cannot create " + target + ": " + e.what();
        return false;
    }
    if (config->settings.get<bool>(NetConfig::fsync_key, true))
        sync_folder_of(target);
    const uint64_t end_marker = read_length(stream);
    if (end_marker != 0) {
        *error = "an empty file has no blocks";
        return false;
    }
    return true;
}

}  // namespace net
