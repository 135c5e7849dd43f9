#pragma once
// A temporary installation of the built programs for tests and benchmarks.

#include <string>
#include <vector>

#include "tests/testkit/temp_dir.h"

namespace testkit {

// What one run of a program in a command-line mode printed, and its status.
struct ModeResult {
    int exit_code = -1;   // exit status, or 128 + signal
    std::string out;      // standard output
    std::string err;      // standard error
};

// Programs of a build folder laid out in a fresh folder: each program in a
// folder of its own with conf/ and log/ beside it, as `cmake --install`
// lays them out. Removed with everything in it on destruction.
class Install {
public:
    explicit Install(std::string build_dir = ZOV_BINARY_DIR);

    // Every program of the build, by `cmake --install`.
    void install_all();
    // The built program at built (relative to the build folder, such as
    // "agent/zovagent") copied into ROOT/folder (ROOT itself when folder is
    // empty), with conf/ and log/ beside it; its new path.
    std::string add_program(const std::string& built, const std::string& folder);
    // The built file copied to ROOT/to, its folder made when missing; its new path.
    std::string add_file(const std::string& built, const std::string& to);

    // Runs program with args from the folder from and waits; its standard
    // output and error apart (kept under ROOT).
    ModeResult run(const std::string& program, const std::vector<std::string>& args,
                   const std::string& from) const;

    const std::string& path() const { return root.path(); }
    std::string operator/(const std::string& name) const { return root / name; }

    TempDir root;

private:
    std::string build_dir_;
};

}  // namespace testkit
