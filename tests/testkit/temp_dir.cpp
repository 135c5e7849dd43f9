/*
 * Makes a uniquely named folder under /tmp with mkdtemp and deletes it recursively on destruction,
 * ignoring any error there.
 */
#include "tests/testkit/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace testkit {

TempDir::TempDir()
{
    char templ[] = "/tmp/zovtest.XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

}  // namespace testkit
