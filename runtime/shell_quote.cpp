/*
 * Wraps text in single quotes for /bin/sh, writing each quote inside as '\'', so it's becomes
 * 'it'\''s'.
 */
#include "runtime/shell_quote.h"

namespace runtime {

std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace runtime
