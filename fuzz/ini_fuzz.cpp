// Arbitrary bytes as a configuration file: reading and merging it must end
// in 0 or -1, never in a crash, and a failed read must merge nothing.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "runtime/config.h"

namespace {

// One file per process, rewritten for every input. Its name is removed at
// once and the file is reached through /proc/self/fd, so that nothing is
// left behind however the fuzzer ends.
struct ConfFile {
    int fd = -1;
    std::string path;
};

const ConfFile& conf_file()
{
    static const ConfFile file = [] {
        char name[] = "/tmp/zov-ini-fuzz-XXXXXX";
        ConfFile f;
        f.fd = mkstemp(name);
        if (f.fd < 0)
            std::abort();
        unlink(name);
        f.path = "/proc/self/fd/" + std::to_string(f.fd);
        return f;
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // read_config reports every syntax error on standard error; keep the
    // fuzzer's own output readable.
    std::cerr.rdbuf(nullptr);
    conf_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ConfFile& file = conf_file();
    if (ftruncate(file.fd, 0) != 0)
        std::abort();
    if (size > 0 && pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    runtime::Config config(file.path);
    config.settings.put("general.port", "1");
    config.settings.put("general.empty", "");
    const int rc = config.read_config();
    if (rc != 0 && rc != -1)
        std::abort();
    // The command-line value always survives the merge.
    if (config.settings.get<std::string>("general.port") != "1")
        std::abort();
    if (rc == -1 && config.settings.size() != 2)
        std::abort();   // an error merged something
    return 0;
}
