#include <gtest/gtest.h>

#include "runtime/config.h"
#include "tests/testkit/testkit.h"

TEST(ConfigSmoke, CommandLineBeatsFile)
{
    testkit::TempDir dir;
    testkit::write_file(dir / "x.conf", "[general]\nport = 1\nname = file\n");
    Config c(dir / "x.conf");
    c.settings.put("general.port", "9");
    ASSERT_EQ(0, c.read_config());
    EXPECT_EQ("9", c.get("general.port"));
    EXPECT_EQ("file", c.get("general.name"));
}
