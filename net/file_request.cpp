/*
 * Serves a file request. The size and level are parsed and the target is checked; for a non-empty
 * file its ".part" file is claimed. Then the acceptance or refusal is sent, and one end frame with
 * "success" and "respond" closes the request. A non-empty file flows through a receiving Buffer
 * into the part file, which is renamed over the target once every block is stored. An empty file
 * is created at the target directly, and only the end marker is read.
 */
#include "net/file_request.h"

#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "net/buffer.h"
#include "net/messages.h"
#include "net/net_config.h"
#include "net/part_file.h"
#include "net/progress_line.h"
#include "runtime/config.h"
#include "runtime/errno_error.h"
#include "runtime/log_line.h"
#include "runtime/number_text.h"
#include "runtime/safe_file.h"
#include "runtime/unique_fd.h"

namespace net {

namespace {

bool entry_exists(const std::string& path)
{
    std::error_code ec;
    // An empty path, or a name that cannot be examined, counts as absent. A dangling symlink
    // counts as present, since the link itself is looked at.
    return !path.empty() && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

template <class T>
T number_of(const Tree& request, const std::string& key)
{
    T value{};
    const std::string text = request.get<std::string>(key);
    if (!runtime::parse_number(text, &value))
        throw std::invalid_argument(key + " is not a number: " + text);
    return value;
}

// The ".part" file of target, claimed for this transfer; "" when it is ours,
// else why not (another transfer holds it, it cannot be made).
std::string claim_part_file(const std::string& target, std::unique_ptr<PartFile>* part)
{
    try {
        *part = std::make_unique<PartFile>(target);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

void FileRequest::serve(Tree& request)
{
    const std::string target = request.get<std::string>("file");
    config_.logger.trace(msg::got_file + runtime::LogLine::escaped(target));
    config_.logger.trace(msg::compression + runtime::LogLine::escaped(request.get<std::string>("compress", "")));
    config_.logger.trace(msg::size + runtime::LogLine::escaped(request.get<std::string>("size", "")));
    // Both numbers are parsed before any reply, so a malformed size or level throws out of serve
    // without an acceptance or refusal frame.
    const uint64_t size = number_of<uint64_t>(request, "size");
    const int32_t level = number_of<int32_t>(request, "compress");

    bool ok = false;
    std::string error;
    uint64_t wire_bytes = 0;
    std::unique_ptr<PartFile> part;
    const std::string refused = refusal(target, size, &part);
    if (refused.empty()) {
        send(acceptance());
        ok = size > 0 ? receive_into(*part, size, level, &wire_bytes, &error) : receive_empty(target, &error);
    } else {
        // Nothing is written: the refusal, then the end of the transfer.
        Tree reply;
        reply.put("success", "false");
        reply.put("respond", refused);
        send(reply);
        config_.logger.error(refused);
        // The end frame repeats the refusal's text, except for a missing folder, whose end frame
        // carries an empty respond.
        error = refused == msg::missing_folder ? "" : refused;
    }
    config_.logger.trace(msg::got_bytes + std::to_string(wire_bytes));
    request.clear();
    request.put("success", ok ? "true" : "false");
    request.put("type", "file");
    request.put("respond", error);
    send(request);
}

std::string FileRequest::refusal(const std::string& target, uint64_t size, std::unique_ptr<PartFile>* part)
{
    // The parent_path of a bare name such as "out.bin" is empty, and entry_exists gives false for
    // it, so such a target is refused as a missing folder.
    if (!entry_exists(std::filesystem::path(target).parent_path().string()))
        return msg::missing_folder;
    // symlink_status does not follow a symlink, so only a real folder at the target is refused
    // here.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(target)))
        return target + msg::target_is_folder;
    if (size > 0)
        return claim_part_file(target, part);
    return "";
}

void FileRequest::follow_progress(const Buffer& buffer)
{
    const bool progress = config_.settings.get<int>("general.debug", 0) >= 4;
    ProgressLine line(std::time(nullptr));
    // The loop stops when stage 2 is done, not stage 3: the last blocks may still sit in the
    // second ring or be in the middle of being written, and join waits for them.
    while (!buffer.stage2_done.load() && !buffer.aborted.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (progress) {
            if (auto text = line.next(buffer.total_size, buffer.remaining.load(), buffer.wire_bytes.load(),
                                      buffer.level, std::time(nullptr)))
                config_.logger.debug(*text);
        }
    }
}

bool FileRequest::receive_into(PartFile& part, uint64_t size, int32_t level, uint64_t* wire_bytes,
                               std::string* error)
{
    Buffer buffer(stream_, part.path(), size, level, &config_);
    // The part file's writer is handed over before start_receive, so the Buffer writes into it
    // instead of creating a file of its own.
    buffer.receive_into(part.writer());
    buffer.start_receive();
    follow_progress(buffer);
    config_.logger.trace(msg::syncing_buffers);
    buffer.join();
    *wire_bytes = buffer.wire_bytes.load();
    if (buffer.aborted.load()) {
        // Nothing half-received stays behind (the part file goes with its
        // owner); an existing target is untouched.
        *error = buffer.error_text;
        return false;
    }
    config_.logger.trace(msg::renaming);
    try {
        part.rename_over_target();
    } catch (const std::exception& e) {
        // Someone else's file at the ".part" name is neither renamed nor removed.
        *error = e.what();
        config_.logger.error(*error);
        return false;
    }
    // The folder is synced after the rename so that the new name lasts; a failure here throws to
    // serve's caller.
    sync_folder_of(part.path());
    return true;
}

bool FileRequest::receive_empty(const std::string& target, std::string* error)
{
    try {
        // The target itself is opened with O_TRUNC, so an existing file there is emptied before
        // the end marker is checked.
        runtime::SafeFile::open(target, O_WRONLY | O_CREAT | O_TRUNC);
    } catch (const std::exception& e) {
        *error = "cannot create " + target + ": " + e.what();
        return false;
    }
    sync_folder_of(target);
    // After an empty file's acceptance, the next length field must be the end marker of 0; any
    // other length fails the request.
    const uint64_t end_marker = read_length(stream_);
    if (end_marker != 0) {
        *error = msg::empty_file_with_blocks;
        return false;
    }
    return true;
}

void FileRequest::sync_folder_of(const std::string& path) const
{
    // Without it a rename in the folder may be lost with the power.
    if (!config_.settings.get<bool>(NetConfig::fsync_key, true))
        return;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const runtime::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        throw runtime::errno_error("cannot open folder " + folder);
    if (::fsync(fd.get()) != 0)
        throw runtime::errno_error("cannot sync folder " + folder);
}

}  // namespace net
