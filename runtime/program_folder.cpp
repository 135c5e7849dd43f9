/*
 * Start-up helpers that find and enter the executable's folder and ignore SIGPIPE.
 */
#include "runtime/program_folder.h"

#include <csignal>
#include <system_error>

#include <boost/filesystem.hpp>

#include "runtime/errno_error.h"

namespace runtime {

std::string executable_folder()
{
    boost::system::error_code ec;
    auto exe = boost::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw errno_error("cannot find own executable", ec.value());
    return exe.parent_path().string();
}

void enter_executable_folder()
{
    boost::filesystem::current_path(executable_folder());
}

void ignore_sigpipe()
{
    // An ignored signal stays ignored across exec, so child processes started later also ignore
    // SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace runtime
