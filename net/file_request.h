#pragma once
// A "file" request: the daemon receives one file into its target. The block
// stream is stored in the target's ".part" file and moved over the target
// only once the whole file is in; an empty file is created directly. A
// target whose folder is missing, a folder at the target or a ".part" file
// that another transfer holds is refused before anything is written. Every
// request ends with the file end frame.

#include <cstdint>
#include <memory>
#include <string>

#include "net/request_handler.h"

namespace net {

class Buffer;
class PartFile;

class FileRequest : public RequestHandler {
public:
    using RequestHandler::RequestHandler;

    void serve(Tree& request) override;

private:
    // Why target cannot be received ("" when it can); claims the ".part"
    // file into *part for a file that is not empty.
    std::string refusal(const std::string& target, uint64_t size, std::unique_ptr<PartFile>* part);
    // Stores the announced size bytes of the block stream in part and moves
    // it over the target; false (error text in *error) when the transfer failed.
    bool receive_into(PartFile& part, uint64_t size, int32_t level, uint64_t* wire_bytes, std::string* error);
    // Waits for the Buffer's stages, logging the progress line when the log
    // level asks for it.
    void follow_progress(const Buffer& buffer);
    // The target of an empty file, created directly; the stream's end marker
    // is read all the same.
    bool receive_empty(const std::string& target, std::string* error);
    // Syncs the target's folder, when "general.fsync" asks for it.
    void sync_folder_of(const std::string& path) const;
};

}  // namespace net
