#include "standby/tagged_writer.h"

#include <cstdio>

namespace standby {

namespace {

// One write per block keeps a block in one piece even when standard
// output and standard error share a pipe.
void emit(std::FILE* stream, const std::string& text)
{
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string block(const char* start, const std::string& body, const char* end)
{
    std::string out = start;
    out += '\n';
    out += body;
    if (body.empty() || body.back() != '\n')
        out += '\n';
    out += end;
    out += '\n';
    return out;
}

}  // namespace

void TaggedWriter::progress(const std::string& text)
{
    emit(stdout, gui_ ? block(kStartProgress, text, kEndProgress) : text + "\n");
}

void TaggedWriter::error(const std::string& text)
{
    emit(stderr, gui_ ? block(kStartError, text, kEndError) : "Error: " + text + "\n");
}

void TaggedWriter::json(const JsonValue& result)
{
    emit(stdout, gui_ ? block(kStartJson, result.dump(), kEndJson) : result.dump() + "\n");
}

void TaggedWriter::text(const std::string& line)
{
    emit(stdout, line + "\n");
}

void TaggedWriter::plain_error(const std::string& line)
{
    emit(stderr, line + "\n");
}

}  // namespace standby
