#include "net/client.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <boost/asio/write.hpp>
#include <zstd.h>

#include "net/buffer.h"
#include "net/progress_line.h"
#include "runtime/config.h"
#include "runtime/number_text.h"
#include "transport/tls_context.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace net {

Client::Client(Config& config, std::ostream& out, std::ostream& err)
    : config_(config), out_(out), err_(err)
{
}

Client::~Client() = default;

int Client::exit_status(const std::string& exit_code)
{
    int32_t code = 0;
    if (!parse_number(exit_code, &code))
        return 1;
    if (code == 0)
        return 0;
    const int low = static_cast<int>(static_cast<uint32_t>(code) & 0xFF);
    return low == 0 ? 1 : low;
}

bool Client::resolve()
{
    tcp::resolver resolver(io_);
    endpoints_ = resolver.resolve(config_.get("general.remote_address"),
                                  config_.get("general.remote_port"), tcp::resolver::address_configured);
    if (endpoints_.empty()) {
        err_ << "IP not found" << std::endl;
        return false;
    }
    return true;
}

void Client::connect()
{
    context_.emplace(make_client_tls_context(config_.get("general.ca")));
    stream_ = std::make_unique<TlsStream>(io_, *context_);
    DeadlineSocket& socket = stream_->next_layer();
    socket.set_deadline(DeadlineSocket::clock::now() + connect_timeout);
    socket.connect_first(endpoints_, std::chrono::milliseconds(0));
    stream_->set_verify_mode(asio::ssl::verify_peer);
    stream_->handshake(asio::ssl::stream_base::client);
    socket.clear_deadline();
}

Tree Client::request(const std::string& type) const
{
    Tree tree;
    tree.put("type", type);
    tree.put("passphrase", config_.get("general.passphrase"));
    return tree;
}

std::string Client::request_frame(const Tree& request)
{
    std::string frame = MessageFrame::encode(request);
    const uint64_t length = frame.size() - MessageFrame::length_size;
    if (length > MessageFrame::max_request_length)
        throw std::runtime_error("the request is " + std::to_string(length) +
                                 " bytes long, above the daemon's limit of " +
                                 std::to_string(MessageFrame::max_request_length) +
                                 " bytes: shorten the command or the paths");
    return frame;
}

Tree Client::read_reply()
{
    return read_frame(*stream_, MessageFrame::max_reply_length, MessageFrame::Utf8::passed_through);
}

bool Client::next_frame(Tree* frame, bool with_text)
{
    try {
        *frame = read_reply();
        return true;
    } catch (const FrameParseError& e) {
        err_ << "json error" << (with_text ? e.text : "") << std::endl;
        return false;
    }
}

bool Client::refused(const Tree& frame)
{
    if (frame.get<std::string>("success", "") != "false")
        return false;
    err_ << "Connection error: " << frame.get<std::string>("respond", "") << std::endl;
    return true;
}

bool Client::accepted()
{
    Tree answer;
    return next_frame(&answer) && !refused(answer);
}

boost::system::error_code Client::close()
{
    boost::system::error_code cancel_error, close_error;
    auto& socket = stream_->lowest_layer();
    socket.cancel(cancel_error);
    socket.close(close_error);
    return close_error ? close_error : cancel_error;
}

int Client::run_command()
{
    try {
        if (!resolve())
            return 1;
        Tree req = request("command");
        req.put("command", config_.get("command"));
        // A request the daemon would not read is not sent.
        const std::string frame = request_frame(req);
        connect();
        boost::asio::write(*stream_, boost::asio::buffer(frame));
        for (;;) {
            Tree frame;
            if (!next_frame(&frame))
                return 1;
            const std::string data = frame.get<std::string>("data", "");
            out_.write(data.data(), static_cast<std::streamsize>(data.size()));
            out_.flush();
            if (const auto code = frame.get_optional<std::string>("exit_code")) {
                if (const auto ec = close())
                    out_ << "Shutdown Error: " << ec.message() << std::endl;
                return exit_status(*code);
            }
            if (refused(frame))
                return 1;
        }
    } catch (const std::exception& e) {
        err_ << "Error " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace net

namespace net {

namespace {

using steady = std::chrono::steady_clock;

uint64_t ms_since(steady::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 1;
}

// Whole MiB per second of bytes over ms milliseconds, in 64 bits.
uint64_t speed_of(uint64_t bytes, uint64_t ms)
{
    return static_cast<uint64_t>((static_cast<unsigned __int128>(bytes) * 1000 / ms) >> 20);
}

const char* const zero_length = "\0\0\0\0\0\0\0\0";

}  // namespace

bool Client::verbose() const
{
    int32_t value = 0;
    return parse_number(config_.get("verbose"), &value) && value == 1;
}

int Client::send_file()
{
    try {
        if (!resolve())
            return 1;
        const std::string file = config_.get("file");
        std::error_code ec;
        if (file.empty() || std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) {
            err_ << "File " << file << " is not found" << std::endl;
            return 1;
        }
        const uint64_t size = std::filesystem::file_size(file);
        connect();
        int32_t level = 0;
        if (!parse_number(config_.get("general.compress"), &level))
            throw std::invalid_argument("general.compress is not a number: " + config_.get("general.compress"));
        Tree req = request("file");
        req.put("file", config_.get("output"));
        req.put("compress", std::to_string(level));
        req.put("size", std::to_string(size));
        boost::asio::write(*stream_, boost::asio::buffer(request_frame(req)));
        // Nothing is sent to a daemon whose answer cannot be read.
        if (!accepted())
            return 1;
        return transfer(file, size);
    } catch (const std::exception& e) {
        err_ << "Error: " << e.what() << std::endl;
        return 1;
    }
}

int Client::transfer(const std::string& file, uint64_t size)
{
    bool sent = true;
    uint64_t wire_bytes = 0;
    if (size > 0) {
        Buffer buffer(*stream_, file, size, static_cast<int>(config_.settings.get<int32_t>("general.compress")),
                      &config_);
        buffer.start_send();
        ProgressLine line(std::time(nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!buffer.stage1_done.load() && !buffer.aborted.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!verbose())
                continue;
            if (auto text = line.next(buffer.total_size, buffer.remaining.load(), buffer.wire_bytes.load(),
                                      buffer.level, std::time(nullptr)))
                out_ << '\r' << std::string(53, ' ') << '\r' << *text << std::flush;
        }
        if (verbose())
            out_ << "\rWait for sync with target host" << std::string(41, ' ') << std::flush;
        buffer.join();
        wire_bytes = buffer.wire_bytes.load();
        if (buffer.aborted.load()) {
            sent = false;
            err_ << "Error: " << buffer.error_text << std::endl;
        }
    }
    if (verbose())
        out_ << '\r' << std::string(62, ' ') << "\rFile size: " << size << "\nSend bytes: " << wire_bytes
             << std::endl;
    boost::asio::write(*stream_, boost::asio::buffer(zero_length, MessageFrame::length_size));

    Tree end;
    if (!next_frame(&end))
        return 1;
    if (end.get<std::string>("success", "") == "false") {
        err_ << "Server error: " << end.get<std::string>("respond", "") << std::endl;
        return 1;
    }
    if (!sent)
        return 1;
    if (verbose())
        out_ << "Done" << std::endl;
    if (close())
        config_.logger.debug("Closing connection error");
    config_.logger.debug("Closing connection");
    return 0;
}

void Client::write_sample_file(const std::string& path, uint64_t size)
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

int Client::speed_test()
{
    try {
        const steady::time_point t0 = steady::now();
        if (!resolve())
            return 1;
        connect();
        const steady::time_point t1 = steady::now();
        out_ << "Connection: " << std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()
             << " ms" << std::endl;
        Tree req = request("test");
        req.put("test", config_.get("test", "0"));
        req.put("file", config_.get("server-file"));
        boost::asio::write(*stream_, boost::asio::buffer(request_frame(req)));
        if (!accepted())
            return 1;
        return measure(t1);
    } catch (const std::exception& e) {
        err_ << "Error " << e.what() << std::endl;
        return 1;
    }
}

int Client::measure(steady::time_point connected)
{
    out_ << "Response: " << std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - connected).count()
         << " ms" << std::endl;

    std::string sample(test_bytes, '\0');
    char length[MessageFrame::length_size];
    MessageFrame::put_length(length, test_bytes);
    steady::time_point t = steady::now();
    boost::asio::write(*stream_, boost::asio::buffer(length));
    boost::asio::write(*stream_, boost::asio::buffer(sample));
    const uint64_t network = speed_of(test_bytes, ms_since(t));
    out_ << "Network speed test: " << network << " Mb/sec" << std::endl;

    const std::filesystem::path p = std::filesystem::absolute(config_.get("client-file"));
    std::error_code ec;
    if (!std::filesystem::is_directory(p.parent_path(), ec)) {
        err_ << "Argument client-file must be a filename" << std::endl;
        return 1;
    }
    uint64_t sample_bytes = 0;
    const uint64_t disk = client_disk_speed(sample, &sample_bytes);
    uint64_t bottleneck = std::min(network, disk);

    Tree disk_frame;
    if (!next_frame(&disk_frame, true))
        return 1;
    uint64_t server = 0;
    if (!parse_number(disk_frame.get<std::string>("data", ""), &server))
        server = 0;
    out_ << "Server disk speed test, server side: " << server << " Mb/sec" << std::endl;
    bottleneck = std::min(server, bottleneck);

    int recommended = 0;
    compression_speeds(sample, sample_bytes, bottleneck, &recommended);
    std::string().swap(sample);

    out_ << "Time speed test " << std::endl;
    Tree last;
    if (!next_frame(&last))
        return 1;
    int32_t minutes = 0;
    if (!parse_number(config_.get("test"), &minutes))
        minutes = 0;
    out_ << "Long running test for " << minutes << " minute(s): "
         << "Please use compression level: 0-" << recommended << std::endl;
    if (refused(last))
        return 1;
    if (close())
        config_.logger.debug("Closing connection error");
    config_.logger.debug("Closing connection");
    out_ << "done " << std::endl;
    return 0;
}

uint64_t Client::client_disk_speed(std::string& sample, uint64_t* sample_bytes)
{
    const std::string p = std::filesystem::absolute(config_.get("client-file")).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) {
        out_ << "Creating temp file: " << p << std::endl;
        try {
            write_sample_file(p, (test_bytes - 1) / 8 * 8);
        } catch (const std::exception&) {
            // A name that cannot be a file (a folder) leaves nothing written.
        }
    }
    const steady::time_point t = steady::now();
    std::ifstream in(config_.get("client-file"), std::ios::binary);
    uint64_t got = 0;
    while (in) {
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
    const uint64_t disk = speed_of(size_ec ? got : size, ms_since(t));
    out_ << "Disk read speed test, client side: " << disk << " Mb/sec" << std::endl;
    return disk;
}

void Client::compression_speeds(const std::string& sample, uint64_t sample_bytes, uint64_t bottleneck,
                                int* recommended)
{
    const std::size_t bound = ZSTD_compressBound(sample.size());
    std::unique_ptr<char[]> output(new char[bound]);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    for (int level = 1; level <= 9; ++level) {
        // Only the compression itself is timed, on the bytes that were read.
        const steady::time_point t = steady::now();
        const std::size_t r = ZSTD_compressCCtx(cctx, output.get(), bound, sample.data(),
                                                static_cast<std::size_t>(sample_bytes), level);
        const uint64_t speed = speed_of(sample_bytes, ms_since(t));
        if (ZSTD_isError(r))
            out_ << "Compression speed test error" << std::endl;
        out_ << "Compression speed test " << level << " : " << speed << " Mb/sec" << std::endl;
        if (speed >= bottleneck)
            *recommended = level;
    }
    ZSTD_freeCCtx(cctx);
}

}  // namespace net
