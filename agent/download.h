#pragma once
// "get-file": the file named by the form field "filename", sent piece by
// piece as it is read (never held whole), as an attachment under its base
// name. Only a regular file under the download folder is sent (see
// DownloadFile).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/reply.h"

namespace runtime { class Config; }
namespace https { class HttpMessage; }

namespace agent {

class DownloadFile;

class Download {
public:
    // Where "get-file" may read: files whose real path lies under it
    // ("general.workdir" when unset).
    static constexpr const char* root_key = "general.download_root";
    // Writes bytes to the connection; throws when that fails.
    using Writer = std::function<uint64_t(std::string_view bytes)>;

    Download(runtime::Config& config, const https::HttpMessage& request);

    // The file sent through write (a sent reply), or the JSON refusal of its
    // name. Throws when the file fails or shrinks after its head went out:
    // the connection ends short of the length promised, so the client cannot
    // take it for complete.
    Reply send(const Writer& write);

private:
    uint64_t send_file(const DownloadFile& file, const std::string& name, const std::string& base,
                       const Writer& write);

    runtime::Config& config_;
    const https::HttpMessage& request_;
};

}  // namespace agent
