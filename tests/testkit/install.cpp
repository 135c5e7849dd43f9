/*
 * Lays out built programs in a temporary root with shell commands, each run through must, which
 * throws with the command's output when it exits non-zero. run then starts a program from a given
 * folder with its output and error sent to files under the root, and returns them with its exit
 * status.
 */
#include "tests/testkit/install.h"

#include <stdexcept>

#include "tests/testkit/testkit.h"

namespace testkit {

namespace {

void must(const std::string& what, const std::string& command)
{
    const CommandResult r = run_shell(command);
    if (r.exit_code != 0)
        throw std::runtime_error(what + ": " + r.output);
}

std::string folder_of(const std::string& path)
{
    // With no '/', rfind gives npos and the whole path comes back.
    return path.substr(0, path.rfind('/'));
}

}  // namespace

Install::Install(std::string build_dir) : build_dir_(std::move(build_dir)) {}

void Install::install_all()
{
    must("cmake --install", "cmake --install " + sh_quote(build_dir_) + " --prefix " +
                                sh_quote(root.path()));
}

std::string Install::add_program(const std::string& built, const std::string& folder)
{
    // conf/ and log/ are made in the program's folder before the copy.
    const std::string dir = folder.empty() ? root.path() : root / folder;
    must("cannot lay out " + built,
         "mkdir -p " + sh_quote(dir + "/conf") + " " + sh_quote(dir + "/log"));
    // The name after the last '/' of built is kept; for example, "agent/zovagent" with folder "a"
    // becomes "a/zovagent".
    return add_file(built, (folder.empty() ? "" : folder + "/") + built.substr(built.rfind('/') + 1));
}

std::string Install::add_file(const std::string& built, const std::string& to)
{
    const std::string target = root / to;
    must("cannot copy " + built, "mkdir -p " + sh_quote(folder_of(target)) + " && cp " +
                                     sh_quote(build_dir_ + "/" + built) + " " + sh_quote(target));
    return target;
}

ModeResult Install::run(const std::string& program, const std::vector<std::string>& args,
                        const std::string& from) const
{
    // Each run truncates and reuses these same two files.
    const std::string out = root / "mode.out";
    const std::string err = root / "mode.err";
    std::string command = "cd " + sh_quote(from) + " && " + sh_quote(program);
    for (const auto& arg : args)
        command += " " + sh_quote(arg);
    // In a subshell: run_shell sends the shell's own standard error to its
    // output; the program's goes where asked.
    const CommandResult r = run_shell("(" + command + " >" + sh_quote(out) + " 2>" + sh_quote(err) + ")");
    return ModeResult{r.exit_code, read_file(out), read_file(err)};
}

}  // namespace testkit
