/*
 * Exercises runtime::MemFile, a reader for an in-memory archive, and the packarchive tool that
 * writes such archives. The helpers build archives by hand: an 8-byte little-endian length of a
 * gzip-compressed directory, then that directory, then the gzip members it points at. Directory
 * records each hold a name length, a size and an offset, followed by the name. The MemFile tests
 * cover exact-name lookup, the bounds checks done at construction, inflation that is deferred
 * until get, and the per-name cache measured by kept_bytes, including under threads. The tool
 * tests run it as a shell command and check entry order, file mode and refusals.
 */
#include "runtime/memfile.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "runtime/gzip.h"
#include "runtime/resources.h"
#include "tests/testkit/testkit.h"

namespace {

// The tool runs as a separate process from the build directory named by ZOV_BINARY_DIR, so the
// PackArchive tests need it built first.
const std::string packarchive = ZOV_BINARY_DIR "/tools/packarchive";

// Appends v as eight bytes, least significant first, the byte order every length and directory
// field uses; 0x0102 becomes 02 01 00 00 00 00 00 00.
void put_u64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The inverse of put_u64: folds from the most significant byte (index 7) down. The caller must
// leave eight readable bytes from at.
uint64_t get_u64(const std::string& s, std::size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// A directory record; offset counts from the start of the entry data, not from the start of the
// archive.
struct Record {
    std::string name;
    uint64_t size;
    uint64_t offset;
};

// Serializes records uncompressed, each as a 24-byte head of name length, size and offset followed
// by the name bytes, so "/a" takes 26 bytes.
std::string directory_of(const std::vector<Record>& records)
{
    std::string dir;
    for (const Record& r : records) {
        put_u64(dir, r.name.size());
        put_u64(dir, r.size);
        put_u64(dir, r.offset);
        dir += r.name;
    }
    return dir;
}

// An archive from an already-compressed directory and the entry data.
std::string archive_of(const std::string& packed_dir, const std::string& data)
{
    std::string a;
    // The leading length counts the compressed directory bytes, so the entry data starts at 8 plus
    // that length.
    put_u64(a, packed_dir.size());
    return a + packed_dir + data;
}

// A well-formed archive of (name, content) pairs, in the given order.
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<Record> records;
    std::string data;
    for (const auto& [name, content] : files) {
        // Each content is gzipped on its own and the offsets accumulate, so the members lie back
        // to back with the first at offset 0.
        const std::string member = runtime::gzip_string(content);
        records.push_back({name, member.size(), data.size()});
        data += member;
    }
    return archive_of(runtime::gzip_string(directory_of(records)), data);
}

// The MemFile points into archive, which must outlive it.
runtime::MemFile load(const std::string& archive)
{
    return runtime::MemFile(archive.data(), archive.size());
}

// The names of the records of an archive, in directory order, after checking
// that the entries are contiguous and end exactly at the end of the archive.
std::vector<std::string> layout_names(const std::string& archive)
{
    std::vector<std::string> names;
    const uint64_t dir_len = get_u64(archive, 0);
    // The directory is the dir_len bytes after the 8-byte length field.
    const std::string dir = runtime::gunzip_string(archive.substr(8, dir_len));
    uint64_t expected_offset = 0;
    for (std::size_t pos = 0; pos < dir.size();) {
        const uint64_t name_len = get_u64(dir, pos);
        const uint64_t size = get_u64(dir, pos + 8);
        // Each offset must equal the sum of the sizes before it, which rules out gaps and overlaps
        // between members.
        EXPECT_EQ(get_u64(dir, pos + 16), expected_offset);
        expected_offset += size;
        names.push_back(dir.substr(pos + 24, name_len));
        pos += 24 + name_len;
    }
    // The header, the directory and the summed sizes must add up to the archive length, so the
    // last member ends at the final byte.
    EXPECT_EQ(8 + dir_len + expected_offset, archive.size());
    return names;
}

}  // namespace

TEST(MemFile, NullBlobIsEmpty)
{
    // A null pointer gives an empty index, whereas a non-null empty blob is rejected in
    // CorruptArchivesAreRejected.
    const runtime::MemFile empty(nullptr, 0);
    for (const char* name : {"/", "/index.html", "/ca", ""}) {
        EXPECT_EQ(empty.exists(name), 0u);
        EXPECT_EQ(empty.get_raw(name), "");
    }
    // A null blob with a size is still no archive.
    EXPECT_EQ(runtime::MemFile(nullptr, 100).exists("/x"), 0u);
}

TEST(MemFile, ProgramWithoutLinkedArchiveHasNoWebResource)
{
    // The test binary links no resource archive, so the web archive id and the other ids probed
    // all come back as a null blob.
    const runtime::ResourceBlob web = runtime::find_resource(runtime::web_archive_id);
    EXPECT_EQ(web.data, nullptr);
    EXPECT_EQ(web.size, 0u);
    EXPECT_EQ(runtime::find_resource(0).data, nullptr);
    EXPECT_EQ(runtime::find_resource(104).data, nullptr);
}

TEST(MemFile, LooksEntriesUpByName)
{
    const std::string binary = testkit::random_bytes(5000, 2);
    const std::string archive =
        make_archive({{"/b.js", "console.log(1);"}, {"/a.html", "<p>a</p>"}, {"/bin", binary}, {"/empty", ""}});
    const runtime::MemFile m = load(archive);
    EXPECT_EQ(m.get("/a.html"), "<p>a</p>");
    EXPECT_EQ(m.get("/b.js"), "console.log(1);");
    EXPECT_EQ(m.get("/bin"), binary);
    EXPECT_EQ(m.exists("/empty"), 1u);
    EXPECT_EQ(m.get("/empty"), "");
    // get_raw gives the stored member itself.
    EXPECT_EQ(m.get_raw("/bin"), runtime::gzip_string(binary));
    // The stored form begins with the gzip header bytes, so get_raw returns the member without
    // inflating it.
    EXPECT_EQ(m.get_raw("/a.html").substr(0, 2), "\x1F\x8B");
    // Names are exact: no prefix, case or slash folding.
    for (const char* other : {"a.html", "/A.html", "/a.htm", "/a.html/", "//a.html"})
        EXPECT_EQ(m.exists(other), 0u) << other;
}

TEST(MemFile, MissingNameStaysMissing)
{
    const std::string archive = make_archive({{"/x", "x"}});
    const runtime::MemFile m = load(archive);
    // Repeated misses keep returning empty strings rather than throwing.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.get_raw("/never"), "");
        EXPECT_EQ(m.get("/never"), "");
    }
    EXPECT_EQ(m.exists("/never"), 0u);
    EXPECT_EQ(m.exists("/x"), 1u);
}

TEST(MemFile, DuplicateNameKeepsFirst)
{
    const std::string archive = make_archive({{"/dup", "first"}, {"/other", "o"}, {"/dup", "second"}});
    const runtime::MemFile m = load(archive);
    // With two records named /dup, the one earlier in directory order is answered.
    EXPECT_EQ(m.get("/dup"), "first");
    EXPECT_EQ(m.get("/other"), "o");
}

TEST(MemFile, EmptyDirectoryGivesEmptyIndex)
{
    // A gzip member of empty input inflates to an empty directory, which is valid and holds no
    // records.
    const std::string archive = archive_of(runtime::gzip_string(""), "");
    const runtime::MemFile m = load(archive);
    EXPECT_EQ(m.exists("/"), 0u);
}

TEST(MemFile, PointsIntoTheArchiveWithoutCopying)
{
    const std::string archive = make_archive({{"/a", "alpha"}, {"/b", "beta"}});
    const runtime::MemFile m = load(archive);
    const std::string raw = m.get_raw("/b");
    // The stored bytes occur inside the archive, and because /b is the last member they are
    // exactly its tail.
    EXPECT_NE(archive.find(raw), std::string::npos);
    EXPECT_EQ(archive.substr(archive.size() - raw.size()), raw);
}

TEST(MemFile, EntryThatIsNotGzipFailsOnlyWhenInflated)
{
    // Bounds are all the constructor checks; the stored bytes are checked
    // when get inflates them.
    const std::string junk = "not a gzip member";
    // The record covers the junk exactly, from offset 0, so every bound holds.
    const std::string archive = archive_of(runtime::gzip_string(directory_of({{"/j", junk.size(), 0}})), junk);
    const runtime::MemFile m = load(archive);
    EXPECT_EQ(m.get_raw("/j"), junk);
    try {
        m.get("/j");
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        // rfind at position 0 is a prefix test, so the message must begin with "gzip error".
        EXPECT_EQ(std::string(e.what()).rfind("gzip error", 0), 0u) << e.what();
    }
}

TEST(MemFile, CorruptArchivesAreRejected)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const std::string good = make_archive({{"/a", "alpha"}, {"/b", "beta"}});
    const std::string data_a = runtime::gzip_string("alpha");
    const std::string one_entry_dir = runtime::gzip_string(directory_of({{"/a", data_a.size(), 0}}));

    std::string dir_len_too_big;
    // Using the whole archive length as dir_len makes 8 plus dir_len exceed the blob by 8 bytes.
    put_u64(dir_len_too_big, good.size());  // 8 + dir_len > size
    dir_len_too_big += good.substr(8);
    std::string dir_len_wraps;
    // 8 plus (max - 3) wraps to 4, a sum that looks in bounds, yet the constructor must still
    // reject the blob.
    put_u64(dir_len_wraps, max - 3);  // 8 + dir_len wraps around
    dir_len_wraps += good.substr(8);

    const std::string full_dir = directory_of({{"/a", data_a.size(), 0}});
    // Each case breaks one rule. Some have a header shorter than 8 bytes, or a directory length
    // that is out of range or zero. Some have a directory that is not gzip or is truncated gzip, a
    // record head under 24 bytes, or a name running past the directory. The rest have an offset
    // plus size beyond the data, including by wrap-around: 16 plus (max - 7) wraps to 8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty blob", ""},
        {"shorter than dir_len", std::string("\x05\x00\x00", 3)},
        {"seven bytes", std::string(7, '\0')},
        {"dir_len too big", dir_len_too_big},
        {"dir_len wraps", dir_len_wraps},
        {"dir_len zero (no gzip member)", std::string(8, '\0') + data_a},
        {"directory not gzip", archive_of("this is no gzip member", data_a)},
        {"directory gzip cut short", archive_of(one_entry_dir.substr(0, one_entry_dir.size() - 3), "")},
        {"record head cut short", archive_of(runtime::gzip_string(full_dir.substr(0, 20)), data_a)},
        {"trailing partial record", archive_of(runtime::gzip_string(full_dir + std::string(10, '\0')), data_a)},
        {"name beyond directory",
         archive_of(runtime::gzip_string(full_dir.substr(0, full_dir.size() - 1)), data_a)},
        {"name_len huge", archive_of(runtime::gzip_string(directory_of({{"/a", 0, 0}}).replace(0, 8, std::string(8, '\xFF'))), data_a)},
        {"entry beyond data", archive_of(runtime::gzip_string(directory_of({{"/a", data_a.size() + 1, 0}})), data_a)},
        {"offset beyond data", archive_of(runtime::gzip_string(directory_of({{"/a", 1, data_a.size()}})), data_a)},
        {"offset plus size wraps", archive_of(runtime::gzip_string(directory_of({{"/a", 16, max - 7}})), data_a)},
        {"second entry beyond data",
         archive_of(runtime::gzip_string(directory_of({{"/a", data_a.size(), 0}, {"/b", 1, data_a.size()}})), data_a)},
    };
    for (const auto& [label, archive] : cases) {
        SCOPED_TRACE(label);
        // The constructor itself must throw, so a bad archive fails at load rather than at the
        // first lookup.
        EXPECT_THROW(runtime::MemFile(archive.data(), archive.size()), std::exception);
    }
    // A blob cut anywhere inside the entry data is rejected too.
    for (std::size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_THROW(runtime::MemFile(good.data(), cut), std::exception) << "cut at " << cut;
    // The uncut archive loads, so the failures above come from the cuts alone. Because the last
    // member ends at the final byte, every shorter prefix loses part of it.
    EXPECT_NO_THROW(load(good));
    // An entry ending exactly at the end of the data is in bounds.
    const std::string exact = archive_of(one_entry_dir, data_a);
    // A size that reaches the last data byte is accepted, so the end bound is inclusive.
    EXPECT_EQ(load(exact).get("/a"), "alpha");
}

// --- the packarchive build tool ---------------------------------------------

class PackArchive : public ::testing::Test {
protected:
    // Appends args to the command line unquoted, so the temporary paths used must contain no
    // spaces.
    testkit::CommandResult pack(const std::string& args)
    {
        return testkit::run_shell(packarchive + " " + args);
    }
    testkit::TempDir dir;
};

TEST_F(PackArchive, PacksFolderRecursivelyInSortedOrder)
{
    const std::string web = dir / "web";
    // Nested folders make the tool recurse two levels down.
    ASSERT_EQ(testkit::run_shell("mkdir -p " + web + "/app/js " + web + "/css").exit_code, 0);
    const std::map<std::string, std::string> files = {
        {"/index.html", "<html>index</html>"},
        {"/app/splash.html", "<p>splash</p>"},
        {"/app/js/main.js", "var x = 1;\n"},
        {"/css/site.css", "body{}"},
        {"/font.bin", testkit::random_bytes(70000, 4)},
        {"/empty.txt", ""},
    };
    for (const auto& [name, content] : files)
        testkit::write_file(web + name, content);

    // The arguments are the output path, then the folder to pack.
    const auto r = pack(dir / "web.archive " + web);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string archive = testkit::read_file(dir / "web.archive");
    ASSERT_FALSE(archive.empty());

    std::vector<std::string> expected_names;
    for (const auto& entry : files)
        expected_names.push_back(entry.first);  // std::map order is sorted
    // Names are paths relative to the folder with a leading slash, sorted bytewise like the
    // std::map keys.
    EXPECT_EQ(layout_names(archive), expected_names);

    const runtime::MemFile m = load(archive);
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(m.exists(name), 1u);
        EXPECT_EQ(m.get(name), content);
        // Stored entries are gzip_string members: same bytes, gzip header.
        EXPECT_EQ(m.get_raw(name), runtime::gzip_string(content));
    }
    // Folders get no entries of their own; only files do.
    EXPECT_EQ(m.exists("/app"), 0u);
    EXPECT_EQ(m.exists("/app/js"), 0u);

    // Packing the same folder again gives the same bytes.
    ASSERT_EQ(pack(dir / "again.archive " + web).exit_code, 0);
    // Equal bytes from a second run show the output depends only on the folder's names and
    // contents.
    EXPECT_EQ(testkit::read_file(dir / "again.archive"), archive);
}

TEST_F(PackArchive, PacksNamedEntriesForTheCertificateArchive)
{
    const testkit::TestCerts certs = testkit::make_test_certs(dir / "certs");
    // Each --entry maps an archive name to a file. The resulting layout below matches both the
    // order given and sorted order.
    const auto r = pack(dir / "certs.archive --entry /ca=" + certs.ca_pem + " --entry /cert=" + certs.cert_pem +
                        " --entry /prikey=" + certs.key_pem);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string archive = testkit::read_file(dir / "certs.archive");
    EXPECT_EQ(layout_names(archive), (std::vector<std::string>{"/ca", "/cert", "/prikey"}));
    const runtime::MemFile m = load(archive);
    EXPECT_EQ(m.get("/ca"), testkit::read_file(certs.ca_pem));
    EXPECT_EQ(m.get("/cert"), testkit::read_file(certs.cert_pem));
    EXPECT_EQ(m.get("/prikey"), testkit::read_file(certs.key_pem));
    EXPECT_NE(m.get("/prikey").find("PRIVATE KEY-----"), std::string::npos);
}

TEST_F(PackArchive, WritesArchiveReadableByOwnerOnly)
{
    testkit::write_file(dir / "key.pem", "secret");
    const std::string out = dir / "certs.archive";
    // Even over an existing world-readable file, and with a permissive umask.
    testkit::write_file(out, "old");
    // The existing output is made world-readable first, so the mode checked below must be set by
    // the tool rather than inherited.
    ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
    // umask 000 masks nothing, so a 0600 result must come from the tool setting the mode itself.
    const auto r = testkit::run_shell("umask 000 && " + packarchive + " " + out + " --entry /prikey=" + (dir / "key.pem"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Masking with 07777 also keeps the setuid, setgid and sticky bits, and only owner read and
    // write may remain.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string archive = testkit::read_file(out);
    EXPECT_EQ(load(archive).get("/prikey"), "secret");
    // No temporary file is left beside it.
    EXPECT_EQ(testkit::run_shell("ls " + dir.path()).output, "certs.archive\nkey.pem\n");
}

TEST_F(PackArchive, RefusesBadInvocationsAndLeavesOutputAlone)
{
    testkit::write_file(dir / "f", "content");
    const std::string out = dir / "out.archive";
    testkit::write_file(out, "previous");
    // The cases are: no arguments, an output path alone, an input folder that is missing or is a
    // file, and malformed or repeated --entry options. They also cover a name without a leading
    // slash, an entry file that is missing or is a folder, an extra argument, and an output inside
    // a missing folder.
    const std::vector<std::string> cases = {
        "",
        out,
        out + " " + (dir / "no-such-folder"),
        out + " " + (dir / "f"),                                    // a file, not a folder
        out + " --entry",                                           // no NAME=FILE
        out + " --entry /a",                                        // no '='
        out + " --entry /a=",                                       // no file
        out + " --entry a=" + (dir / "f"),                          // name without '/'
        out + " --entry /a=" + (dir / "missing"),
        out + " --entry /a=" + dir.path(),                          // a folder
        out + " --entry /a=" + (dir / "f") + " --entry /a=" + (dir / "f"),  // twice
        out + " --entry /a=" + (dir / "f") + " extra",
        (dir / "no-such-folder/out.archive") + " --entry /a=" + (dir / "f"),
    };
    for (const std::string& args : cases) {
        SCOPED_TRACE(args);
        const auto r = pack(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_FALSE(r.output.empty());
        // The earlier output must survive each refusal, so a failed run neither truncates nor
        // replaces it.
        EXPECT_EQ(testkit::read_file(out), "previous");
    }
    // After every failed run, only the two files written above remain.
    EXPECT_EQ(testkit::run_shell("ls " + dir.path()).output, "f\nout.archive\n");
}

TEST_F(PackArchive, EmptyFolderGivesEmptyArchive)
{
    ASSERT_EQ(testkit::run_shell("mkdir " + (dir / "empty")).exit_code, 0);
    ASSERT_EQ(pack(dir / "e.archive " + (dir / "empty")).exit_code, 0);
    const std::string archive = testkit::read_file(dir / "e.archive");
    // An empty folder yields a valid archive with an empty directory and no data.
    EXPECT_EQ(layout_names(archive), std::vector<std::string>{});
    EXPECT_EQ(load(archive).exists("/"), 0u);
}

// get keeps what it inflates: every entry comes back whole however often and
// from however many threads it is asked for, and what is kept is each entry
// once, whatever is asked: a repeat, a missing name, the stored form.
TEST(MemFile, InflatedEntriesAreKeptOnceAndComeBackWhole)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/page.html", "<html>" + std::string(3000, 'p') + "</html>"},
        {"/font.bin", testkit::random_bytes(70000, 7)},
        {"/nul", std::string("a\0b\0\0c", 6)},
        {"/empty", ""},
    };
    const std::string archive = make_archive(files);
    const runtime::MemFile m = load(archive);
    // Loading inflates nothing, and kept_bytes counts only kept inflated text.
    EXPECT_EQ(m.kept_bytes(), 0u);

    uint64_t all = 0;
    for (const auto& [name, content] : files)
        all += content.size();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread starts at a different file, index (i + t) mod 4, so the first requests for
        // each entry race between threads.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < files.size(); ++i) {
                    const auto& file = files[(i + t) % files.size()];
                    if (m.get(file.first) != file.second)
                        ++wrong;
                    // Misses and get_raw calls are mixed in to show they add nothing to what is
                    // kept.
                    if (m.get("/missing") != "" || m.get_raw(file.first) != runtime::gzip_string(file.second))
                        ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // After 4 threads of 20 rounds each, the kept total is each content's size counted once, so
    // concurrent first requests did not keep an entry twice.
    EXPECT_EQ(m.kept_bytes(), all);

    // Only what was asked for is kept.
    const runtime::MemFile fresh = load(archive);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fresh.get("/nul"), files[2].second);
        EXPECT_EQ(fresh.get_raw("/font.bin"), runtime::gzip_string(files[1].second));
    }
    // Five get calls on /nul keep its 6 bytes once, and the get_raw calls on /font.bin keep
    // nothing.
    EXPECT_EQ(fresh.kept_bytes(), files[2].second.size());
}

// Two names may point at the same stored bytes; the one whose length cuts
// the member short is never answered with the other's kept text.
TEST(MemFile, NamesSharingStoredBytesAreKeptApart)
{
    const std::string member = runtime::gzip_string("shared text");
    const std::string archive = archive_of(
        runtime::gzip_string(directory_of({{"/whole", member.size(), 0}, {"/cut", member.size() - 4, 0}})), member);
    const runtime::MemFile m = load(archive);
    EXPECT_EQ(m.get("/whole"), "shared text");
    // /cut throws on every call even after /whole's text is kept, so kept text is tied to the name
    // rather than to the stored position, and a failure keeps nothing.
    EXPECT_THROW(m.get("/cut"), std::exception);
    EXPECT_THROW(m.get("/cut"), std::exception);
    EXPECT_EQ(m.get("/whole"), "shared text");
    // Only the 11 bytes of /whole's text are kept.
    EXPECT_EQ(m.kept_bytes(), std::string("shared text").size());
}
