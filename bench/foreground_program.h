#pragma once
// A program of the installation started in the foreground ("-d start -i") in
// its own process group, for the benchmarks that drive real programs; the
// whole group is asked to end on destruction, then killed.

#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include "tests/testkit/child.h"

class ForegroundProgram {
public:
    ForegroundProgram(const std::string& program, const std::string& folder, const std::string& output,
                      const std::map<std::string, std::string>& env = {})
        : child_({program, "-d", "start", "-i"}, folder, env, output)
    {
    }
    ~ForegroundProgram()
    {
        child_.signal_group(SIGTERM);
        child_.finish(std::chrono::seconds(5));
    }
    ForegroundProgram(const ForegroundProgram&) = delete;
    ForegroundProgram& operator=(const ForegroundProgram&) = delete;

    testkit::Child& child() { return child_; }

private:
    testkit::Child child_;
};
