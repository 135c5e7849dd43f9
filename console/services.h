#pragma once
// What every console connection works with, made once by main from the
// objects it registered: the repository, the browser sessions, the web
// archive served as static files, and the event loop that requests to the
// agents run on. Each connection keeps a copy; the objects are main's and
// outlive every connection.

#include <boost/asio/io_context.hpp>

namespace runtime { class Config; class MemFile; }

namespace console {

class Repo;
class UserSession;

struct Services {
    Repo& repo;
    UserSession& users;
    const runtime::MemFile& web_archive;
    boost::asio::io_context& io;

    // The objects registered as "Repo", "UserSession" and "MemFile"
    // (std::out_of_range when one is missing).
    static Services registered(const runtime::Config& config, boost::asio::io_context& io);
};

}  // namespace console
