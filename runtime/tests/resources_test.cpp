#include "runtime/resources.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/gzip.h"
#include "runtime/memfile.h"
#include "tests/testkit/testkit.h"

// This test program is linked with the archive of runtime/tests/web_archive
// (zov_test_web_archive in runtime/CMakeLists.txt).

namespace {

const std::string fixture = ZOV_SOURCE_DIR "/runtime/tests/web_archive";
const std::string packarchive = ZOV_BINARY_DIR "/tools/packarchive";

// Makes a folder current for one scope.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::string& dir)
    {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf))
            throw std::runtime_error("getcwd failed");
        previous_ = buf;
        if (::chdir(dir.c_str()) != 0)
            throw std::runtime_error("chdir failed: " + dir);
    }
    ~CurrentFolder() { (void)::chdir(previous_.c_str()); }

private:
    std::string previous_;
};

}  // namespace

TEST(Resources, WebArchiveIsLinkedIn)
{
    const runtime::ResourceBlob blob = runtime::find_resource(runtime::web_archive_id);
    ASSERT_NE(blob.data, nullptr);
    // The linked bytes are exactly what the packer makes of the folder.
    testkit::TempDir dir;
    const auto r = testkit::run_shell(packarchive + " " + (dir / "w.archive") + " " + fixture);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(std::string(blob.data, blob.size), testkit::read_file(dir / "w.archive"));

    const runtime::MemFile web(blob.data, blob.size);
    for (const char* name : {"/index.html", "/css/site.css", "/img/bytes.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(web.exists(name), 1u);
        EXPECT_EQ(web.get(name), testkit::read_file(fixture + name));
    }
    EXPECT_EQ(web.get_raw("/index.html").substr(0, 2), "\x1F\x8B");
    EXPECT_EQ(web.exists("/css"), 0u);
    // The same bytes every time: resources stay put for the process.
    EXPECT_EQ(runtime::find_resource(runtime::web_archive_id).data, blob.data);
}

TEST(Resources, UnknownIdsHaveNoResource)
{
    for (int id : {-1, 0, 101, 104, 1000}) {
        const runtime::ResourceBlob blob = runtime::find_resource(id);
        EXPECT_EQ(blob.data, nullptr) << id;
        EXPECT_EQ(blob.size, 0u) << id;
    }
}

// The certificate archive is read once per process, so each case looks it up
// only in a forked child (EXPECT_EXIT); this process never reads it itself.
TEST(CertificateArchiveDeathTest, ReadFromConfBesideTheProgramOnce)
{
    testkit::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "conf").c_str(), 0700), 0);
    testkit::write_file(dir / "ca.pem", "CA PEM\n");
    testkit::write_file(dir / "cert.pem", "CERT PEM\n");
    testkit::write_file(dir / "key.pem", "KEY PEM\n");
    const auto r = testkit::run_shell(packarchive + " " + (dir / "conf/certs.archive") + " --entry /ca=" +
                                      (dir / "ca.pem") + " --entry /cert=" + (dir / "cert.pem") +
                                      " --entry /prikey=" + (dir / "key.pem"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string expected = testkit::read_file(dir / "conf/certs.archive");

    EXPECT_EXIT(
        {
            const CurrentFolder here(dir.path());
            const runtime::ResourceBlob blob = runtime::find_resource(runtime::certificate_archive_id);
            if (blob.data == nullptr || std::string(blob.data, blob.size) != expected)
                std::_Exit(2);
            const runtime::MemFile certs(blob.data, blob.size);
            if (certs.get("/ca") != "CA PEM\n" || certs.get("/cert") != "CERT PEM\n" ||
                certs.get("/prikey") != "KEY PEM\n")
                std::_Exit(3);
            // Read once: a later change of the file or of the current folder
            // does not move what the MemFile points into.
            testkit::write_file(dir / "conf/certs.archive", "changed");
            const CurrentFolder elsewhere("/");
            const runtime::ResourceBlob again = runtime::find_resource(runtime::certificate_archive_id);
            if (again.data != blob.data || certs.get("/cert") != "CERT PEM\n")
                std::_Exit(4);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CertificateArchiveDeathTest, MissingFileGivesNullBlob)
{
    testkit::TempDir dir;
    EXPECT_EXIT(
        {
            const CurrentFolder here(dir.path());
            const runtime::ResourceBlob blob = runtime::find_resource(runtime::certificate_archive_id);
            std::_Exit(blob.data == nullptr && blob.size == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}
