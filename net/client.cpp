#include "net/client.h"

#include <iostream>

#include "net/number_text.h"
#include "net/tls_setup.h"
#include "runtime/config.h"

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
    context_.emplace(client_tls_context(config_.get("general.ca")));
    stream_ = std::make_unique<TlsStream>(io_, *context_);
    DeadlineSocket& socket = stream_->next_layer();
    socket.set_deadline(DeadlineSocket::clock::now() + connect_timeout);
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints_) {
        socket.connect(entry.endpoint(), ec);
        if (!ec)
            break;
    }
    if (ec)
        throw boost::system::system_error(ec, "connect");
    boost::system::error_code ignored;
    socket.socket().set_option(tcp::no_delay(true), ignored);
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

Tree Client::read_reply()
{
    return read_frame(*stream_, MessageFrame::max_reply_length, MessageFrame::Utf8::passed_through);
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
        connect();
        Tree req = request("command");
        req.put("command", config_.get("command"));
        write_frame(*stream_, req);
        for (;;) {
            Tree frame;
            try {
                frame = read_reply();
            } catch (const FrameParseError&) {
                err_ << "json error" << std::endl;
                return 1;
            }
            const std::string data = frame.get<std::string>("data", "");
            out_.write(data.data(), static_cast<std::streamsize>(data.size()));
            out_.flush();
            if (const auto code = frame.get_optional<std::string>("exit_code")) {
                if (const auto ec = close())
                    out_ << "Shutdown Error: " << ec.message() << std::endl;
                return exit_status(*code);
            }
            if (frame.get<std::string>("success", "") == "false") {
                err_ << "Connection error: " << frame.get<std::string>("respond", "") << std::endl;
                return 1;
            }
        }
    } catch (const std::exception& e) {
        err_ << "Error " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace net
