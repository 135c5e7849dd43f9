#pragma once
// The file side of a Logger: appends lines to DIR/FILE through a large buffer
// and rotates it by size into FILE1, FILE2, ..., keeping at most max_logs
// files of the name.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace runtime {

class LogFile {
public:
    LogFile(std::string dir, std::string file_name, uint64_t rotation_size, uint64_t max_logs);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens DIR/FILE for appending; throws when it cannot be opened.
    void open();
    // Counts a line of length bytes about to be written; true when the file
    // has then reached the rotation size and must rotate first.
    bool reaches_rotation(uint64_t length);
    // Closes the live file, renames it to FILE<highest + 1> (removing the
    // lowest numbered one when max_logs files of the name exist) and opens
    // a new live file.
    void rotate();
    void write(const char* data, std::size_t length);
    void flush();
    void close();

private:
    void rename_live();

    std::string dir_;
    std::string file_name_;
    std::string live_;
    uint64_t rotation_size_;
    uint64_t max_logs_;
    uint64_t size_ = 0;
    // A larger buffer than the stream's own: fewer writes to the file in a
    // burst, which still ends in a flush once the queue runs dry.
    std::vector<char> buffer_;
    std::ofstream out_;
};

}  // namespace runtime
