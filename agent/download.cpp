/*
 * Serves "get-file". send takes the requested name, picks the download root and lets DownloadFile
 * open and confine the file. It then answers either with a JSON refusal or by streaming the file
 * through the caller's writer. send_file reads the first piece before it writes the head, and
 * reuses one 256 KiB buffer for every piece that follows.
 */
#include "agent/download.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "agent/download_file.h"
#include "agent/messages.h"
#include "https/http_message.h"
#include "runtime/config.h"
#include "runtime/log_line.h"

namespace agent {

namespace {

// Bytes of a downloaded file read and written at a time.
constexpr std::size_t piece_size = 256 * 1024;

// text with every character that could end a header line or the quoted
// file name replaced.
std::string header_safe(const std::string& text)
{
    // Bytes below 0x20, DEL and '"' become '_', so 'a"b\r\n' gives "a_b__". Bytes from 0x80 up are
    // kept.
    std::string out = text;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"')
            c = '_';
    }
    return out;
}

std::size_t next_piece(uint64_t left)
{
    // At most one buffer's worth: with 300000 bytes left this gives 262144, and 37856 on the next
    // call.
    return static_cast<std::size_t>(std::min<uint64_t>(left, piece_size));
}

}  // namespace

Download::Download(runtime::Config& config, const https::HttpMessage& request) : config_(config), request_(request) {}

Reply Download::send(const Writer& write)
{
    const std::string name = request_.param("filename");
    config_.logger.debug(msg::download_name + runtime::LogLine::escaped(name));
    // Only the header uses the base name, cut at the last '/' or '\\' ("logs\\x.log" gives
    // "x.log"). The full name is what gets opened.
    const std::size_t slash = name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    config_.logger.debug(msg::download_base_name + runtime::LogLine::escaped(base));

    std::string root = config_.get(root_key);
    if (root.empty())
        root = config_.get("general.workdir");
    const DownloadFile file = DownloadFile::open(name, root);
    // A missing file is not refused. It goes on to send_file, which answers it with length 0.
    if (file.refused()) {
        config_.logger.warning(msg::download_refused + runtime::LogLine::escaped(name));
        return Reply::json(Reply::failure_body(msg::file_refused));
    }
    return Reply::sent(send_file(file, name, base, write));
}

uint64_t Download::send_file(const DownloadFile& file, const std::string& name, const std::string& base,
                             const Writer& write)
{
    uint64_t size = file.size();
    // The first piece is read before the head, so a file that cannot be
    // read at all is answered as empty.
    std::vector<char> piece(piece_size);
    ssize_t got = 0;
    // When the first read fails or returns nothing, the head promises 0 bytes and the loop below
    // never runs.
    if (file.is_open() && size > 0)
        got = file.read_full(piece.data(), next_piece(size));
    if (got <= 0)
        size = 0;

    const std::string head = "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"" +
                             header_safe(base) + "\"\r\nX-zovagent: yes\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    // The returned count includes the head's bytes, as the writer reports them.
    uint64_t written = write(head);
    uint64_t left = size;
    while (left > 0) {
        if (got <= 0)
            throw std::runtime_error(msg::download_of + runtime::LogLine::escaped(name) + msg::download_cut_short);
        // Taking the smaller of left and got stops a file that grew since its stat at the
        // announced size. A file that shrank yields a short read, and then 0, which throws above.
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(got)));
        written += write(std::string_view(piece.data(), n));
        left -= n;
        // After the last piece no further read is made.
        if (left > 0)
            got = file.read_full(piece.data(), next_piece(left));
    }
    return written;
}

}  // namespace agent
