/*
 * Checks runtime::path_inside for the folder /srv/www against a table of paths, where whole path
 * parts decide membership, not a shared character prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/path_inside.h"

namespace {

TEST(PathInside, ComparesWholePartsNotCharacters)
{
    struct Case {
        const char* path;
        bool inside;
    };
    const Case cases[] = {
        {"/srv/www", true},           // the folder itself
        {"/srv/www/index.html", true},
        {"/srv/www/a/b/c.css", true},
        {"/srv/wwwx/index.html", false},  // same characters, other folder
        {"/srv/ww", false},
        {"/srv", false},
        {"/", false},
        {"/other/srv/www/index.html", false},
    };
    for (const Case& c : cases) {
        // Names the path in any failure message from this iteration.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(runtime::path_inside("/srv/www", c.path), c.inside);
    }
}

}  // namespace
