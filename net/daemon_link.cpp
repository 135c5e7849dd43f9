/*
 * Holds one client connection: resolve fills endpoints_, then connect builds the TLS context and
 * stream on io_. send, next_frame, accepted and close all work on that stream, so each needs
 * connect to have run first. Replies are read with read_frame under the reply length limit.
 */
#include "net/daemon_link.h"

#include <stdexcept>

#include <boost/asio/write.hpp>

#include "net/messages.h"
#include "runtime/config.h"
#include "runtime/messages.h"
#include "transport/tls_context.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace net {

DaemonLink::DaemonLink(runtime::Config& config, std::ostream& err) : config_(config), err_(err) {}

DaemonLink::~DaemonLink() = default;

bool DaemonLink::resolve()
{
    tcp::resolver resolver(io_);
    // address_configured keeps only the address families for which this host has an address
    // configured.
    endpoints_ = resolver.resolve(config_.get("general.remote_address"),
                                  config_.get("general.remote_port"), tcp::resolver::address_configured);
    if (endpoints_.empty()) {
        err_ << msg::address_not_found << std::endl;
        return false;
    }
    return true;
}

void DaemonLink::connect()
{
    context_.emplace(transport::make_client_tls_context(config_.get("general.ca")));
    stream_ = std::make_unique<transport::TlsStream>(io_, *context_);
    transport::DeadlineSocket& socket = stream_->next_layer();
    // One deadline, connect_timeout from now, covers both the TCP connect and the handshake.
    // clear_deadline lifts it afterwards, so later reads and writes get no limit from here.
    socket.set_deadline(transport::DeadlineSocket::clock::now() + connect_timeout);
    socket.connect_first(endpoints_, std::chrono::milliseconds(0));
    // verify_peer is set before the handshake, so a certificate that does not check against
    // "general.ca" makes the handshake throw.
    stream_->set_verify_mode(asio::ssl::verify_peer);
    stream_->handshake(asio::ssl::stream_base::client);
    socket.clear_deadline();
}

Tree DaemonLink::request(const std::string& type) const
{
    Tree tree;
    tree.put("type", type);
    tree.put("passphrase", config_.get("general.passphrase"));
    return tree;
}

std::string DaemonLink::request_frame(const Tree& request)
{
    std::string frame = MessageFrame::encode(request);
    // The limit applies to the body only, without the length field: a body of exactly
    // max_request_length bytes still passes.
    const uint64_t length = frame.size() - MessageFrame::length_size;
    if (length > MessageFrame::max_request_length)
        throw std::runtime_error("the request is " + std::to_string(length) +
                                 " bytes long, above the daemon's limit of " +
                                 std::to_string(MessageFrame::max_request_length) +
                                 " bytes: shorten the command or the paths");
    return frame;
}

void DaemonLink::send(const std::string& bytes)
{
    asio::write(*stream_, asio::buffer(bytes));
}

void DaemonLink::send(const char* data, std::size_t size)
{
    asio::write(*stream_, asio::buffer(data, size));
}

bool DaemonLink::next_frame(Tree* frame, bool with_text)
{
    // Only FrameParseError is caught; other failures, such as a broken connection, throw to the
    // caller.
    try {
        *frame = read_frame(*stream_, MessageFrame::max_reply_length, MessageFrame::Utf8::passed_through);
        return true;
    } catch (const FrameParseError& e) {
        err_ << msg::json_error << (with_text ? e.text : "") << std::endl;
        return false;
    }
}

bool DaemonLink::refused(const Tree& frame)
{
    if (frame.get<std::string>("success", "") != "false")
        return false;
    err_ << msg::connection_error << frame.get<std::string>("respond", "") << std::endl;
    return true;
}

bool DaemonLink::accepted()
{
    Tree answer;
    return next_frame(&answer) && !refused(answer);
}

boost::system::error_code DaemonLink::close()
{
    boost::system::error_code cancel_error, close_error;
    auto& socket = stream_->lowest_layer();
    // Pending operations are cancelled before the close. The close error is returned first, and
    // the cancel error only when closing succeeded.
    socket.cancel(cancel_error);
    socket.close(close_error);
    return close_error ? close_error : cancel_error;
}

void DaemonLink::close_and_log()
{
    if (close())
        config_.logger.debug(runtime::msg::closing_connection_error);
    config_.logger.debug(runtime::msg::closing_connection);
}

}  // namespace net
