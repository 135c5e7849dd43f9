/*
 * One mutex guards the flag and the text, so among racing threads only the first claim stores its
 * text; readers get copies.
 */
#include "net/first_error.h"

namespace net {

bool FirstError::claim(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_)
        return false;
    claimed_ = true;
    text_ = text;
    return true;
}

std::string FirstError::text() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

bool FirstError::claimed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return claimed_;
}

}  // namespace net
