/*
 * Builds in-process fixtures for testing the server and client sides together. A Daemon puts its
 * settings into runtime::Config, builds a real net::Server from it on a port the system picks, and
 * runs the server's io_context on its own thread. run_command gives a real net::Client settings
 * that point at that port and captures what it prints. read_frames splits a raw TLS connection's
 * bytes into length-prefixed frames. write_mixed_file and frame_of produce test files and request
 * frames. Both sides share the passphrase constant, so a client accepts the daemon unless a test
 * overrides it.
 */
#include "net/tests/net_fixture_helper.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/client.h"
#include "net/session.h"
#include "net/speed_test.h"
#include "tests/testkit/server_settings.h"

namespace net_test {

namespace {

// A namespace-scope initializer cannot call a void function directly. The comma expression runs
// ignore_sigpipe once when this file is loaded, so a write to a socket the peer closed does not
// end the test process.
[[maybe_unused]] const bool sigpipe_ignored = (testkit::ignore_sigpipe(), true);

}  // namespace

Daemon::Daemon(const Settings& extra) : config("")
{
    testkit::put_server_settings(config.settings, testkit::shared_certs());
    // Port 0 lets the system pick a free port; the constructor reads it back from local_endpoint
    // once the server exists.
    config.settings.put("general.listener_port", "0");
    config.settings.put("general.passphrase", passphrase);
    config.settings.put("general.buffer_size", "1048576");
    config.settings.put("general.sleep", "20");
    config.settings.put("general.workdir", dir.path());
    config.settings.put("general.debug", "5");
    // Extra settings are put after the defaults, so an extra key replaces a default of the same
    // name.
    for (const auto& [key, value] : extra)
        config.settings.put(key, value);
    // A non-zero return throws before the server or loop thread exists, so there is nothing to
    // stop or join.
    if (config.logger.init("zovnetd.log", dir.path(), 104857600, 9, 5) != 0)
        throw std::runtime_error("cannot open the daemon's log");
    server_ = std::make_unique<net::Server>(io_, &config);
    port_ = server_->local_endpoint().port();
    // The thread is started last and captures this, which is why Daemon cannot be copied.
    loop_ = std::thread([this] { io_.run(); });
}

Daemon::~Daemon()
{
    // The server itself ends its connections and waits for their threads
    // before it goes.
    io_.stop();
    // The loop must be stopped and joined before server_ is destroyed, so that no handler runs on
    // a server being torn down. The logger stops last so that teardown can still log.
    loop_.join();
    server_.reset();
    config.logger.stop();
}

std::string Daemon::log_text() const
{
    return testkit::read_file(dir / "zovnetd.log");
}

bool Daemon::log_contains(const std::string& needle, std::chrono::milliseconds wait) const
{
    // Rereads the whole log on each poll and returns false if needle does not appear within wait.
    return testkit::wait_until([&] { return log_text().find(needle) != std::string::npos; }, wait);
}

void put_client_settings(runtime::Config& config, unsigned short port, const Settings& extra)
{
    config.settings.put("general.remote_address", "127.0.0.1");
    config.settings.put("general.remote_port", std::to_string(port));
    // The CA is passed as PEM text, not as a path.
    config.settings.put("general.ca", testkit::read_file(testkit::shared_certs().ca_pem));
    config.settings.put("general.passphrase", passphrase);
    config.settings.put("general.compress", "1");
    config.settings.put("general.buffer_size", "1048576");
    config.settings.put("general.sleep", "20");
    for (const auto& [key, value] : extra)
        config.settings.put(key, value);
}

ClientResult run_command(unsigned short port, const std::string& command, const Settings& extra)
{
    runtime::Config config("");
    put_client_settings(config, port, extra);
    config.settings.put("command", command);
    std::ostringstream out, err;
    ClientResult result;
    // The client writes into string streams instead of the process's standard streams.
    result.status = net::Client(config, out, err).run_command();
    result.out = out.str();
    result.err = err.str();
    return result;
}

std::unique_ptr<testkit::TlsConnection> connect_raw(unsigned short port)
{
    return std::make_unique<testkit::TlsConnection>(port, testkit::shared_certs().ca_pem);
}

std::vector<std::string> read_frames(testkit::TlsConnection& conn, std::chrono::milliseconds timeout)
{
    std::vector<std::string> frames;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Takes out every whole frame buffered so far. A partial frame stays in conn.rest until
        // more bytes arrive, for example a prefix announcing 10 bytes with only 6 body bytes
        // behind it.
        while (conn.rest.size() >= net::MessageFrame::length_size) {
            const uint64_t length =
                net::MessageFrame::get_length(reinterpret_cast<const unsigned char*>(conn.rest.data()));
            // The subtraction cannot underflow because of the loop condition, and comparing this
            // way avoids adding a huge length to length_size.
            if (conn.rest.size() - net::MessageFrame::length_size < length)
                break;
            frames.push_back(conn.rest.substr(net::MessageFrame::length_size, length));
            conn.rest.erase(0, net::MessageFrame::length_size + length);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Any result of read_more other than 1, or an expired deadline, ends the read with the
        // frames gathered so far.
        if (left.count() <= 0 || conn.read_more(static_cast<int>(left.count())) != 1)
            return frames;
    }
}

void write_mixed_file(const std::string& path, uint64_t size)
{
    const std::string text_part = path + ".text";
    // The 1 MiB text sample goes through a temporary file, which is removed once it has been read.
    net::SpeedTest::write_sample_file(text_part, 1u << 20);
    const std::string text = testkit::read_file(text_part);
    std::remove(text_part.c_str());
    const std::string noise = testkit::random_bytes(1u << 20, static_cast<unsigned>(size));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    for (uint64_t k = 0; written < size; ++k) {
        const std::string& part = k % 2 == 0 ? text : noise;
        // Text and noise alternate, and each piece is cut by k % 7 bytes so chunk lengths vary;
        // the last piece is clipped to what remains. For 3 MiB: 1048576 + 1048575 + 1048574 =
        // 3145725 bytes, then 3 bytes of noise. A size of 0 writes an empty file.
        const uint64_t n = std::min<uint64_t>(part.size() - k % 7, size - written);
        out.write(part.data(), static_cast<std::streamsize>(n));
        written += n;
    }
    // The stream state is checked once, after all writes.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string frame_of(const Settings& members)
{
    net::Tree tree;
    for (const auto& [key, value] : members)
        tree.push_back({key, net::Tree(value)});
    return net::MessageFrame::encode(tree);
}

}  // namespace net_test
