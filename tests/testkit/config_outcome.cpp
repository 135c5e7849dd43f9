/*
 * Runs a settings step with the process's own standard output and error sent to files in a
 * temporary folder, then reads those files back. A test can thus check what parse_command_line or
 * apply_defaults printed along with what it returned. Redirect swaps a descriptor with dup and
 * dup2 for as long as it lives, and caught scopes both swaps so that they end before the files are
 * read.
 */
#include "tests/testkit/config_outcome.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>

#include "runtime/daemon_config.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/testkit.h"

namespace testkit {

namespace {

// Descriptor fd sent to file for as long as it lives.
class Redirect {
public:
    // saved_ keeps a duplicate of the original descriptor so the destructor can put it back.
    Redirect(int fd, const std::string& file) : fd_(fd), saved_(::dup(fd))
    {
        // Pending stdio output is flushed first, so text written before the swap goes to the old
        // target and not into the file.
        std::fflush(nullptr);
        FILE* target = std::fopen(file.c_str(), "w");
        if (saved_ < 0 || !target || ::dup2(::fileno(target), fd_) < 0)
            throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd));
        // Once dup2 has made fd_ refer to the file, the FILE is no longer needed.
        std::fclose(target);
    }
    ~Redirect()
    {
        // Output still buffered in iostreams or stdio is flushed while the descriptor points at
        // the file, so none of it leaks onto the restored descriptor.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int fd_;
    int saved_;
};

ConfigOutcome caught(const std::function<int()>& step)
{
    TempDir dir;
    ConfigOutcome outcome;
    {
        Redirect out(STDOUT_FILENO, dir / "out");
        Redirect err(STDERR_FILENO, dir / "err");
        outcome.result = step();
    }
    outcome.out = read_file(dir / "out");
    outcome.err = read_file(dir / "err");
    return outcome;
}

}  // namespace

ConfigOutcome parse_command_line(runtime::Config& config, const std::string& program, std::vector<std::string> args)
{
    // args is taken by value, so inserting program as argv[0] leaves the caller's vector
    // untouched; argv points into args, which lives through the call.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return caught([&] { return config.parse_command_line(static_cast<int>(args.size()), argv.data()); });
}

ConfigOutcome apply_defaults(runtime::Config& config)
{
    return caught([&] { return config.apply_defaults(); });
}

std::string settings_text(const runtime::Config& config)
{
    std::ostringstream text;
    boost::property_tree::write_ini(text, config.settings);
    return text.str();
}

std::string command_line_mismatch(runtime::DaemonConfig& config, const std::string& program, const CommandLineCase& c)
{
    const ConfigOutcome outcome = parse_command_line(config, program, c.args);
    std::string differences;
    // Each difference reads like: result: "0", not "1".
    const auto differ = [&](const std::string& what, const std::string& got, const std::string& wanted) {
        if (got != wanted)
            differences += what + ": \"" + got + "\", not \"" + wanted + "\"\n";
    };
    differ("result", std::to_string(outcome.result), "1");
    differ("standard error", outcome.err, "");
    differ("mode", std::to_string(config.mode()), std::to_string(c.mode));
    for (const auto& [key, value] : c.settings)
        differ(key, config.get(key), value);
    return differences;
}

}  // namespace testkit
