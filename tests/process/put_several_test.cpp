// "kevra put A B C": several files and folders packed into one archive,
// each at its top level, in every archive format.
#include <gtest/gtest.h>

#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;
using testing::ServiceSandbox;
using testing::slug_of;
namespace fs = std::filesystem;


// Each format gets its own fixture and sandbox, holding the same four inputs: a 70000-byte binary
// file, a folder with one nested subfolder, and a small text file.
class PutSeveral : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The config picks the archive format from the test parameter, so every test in the suite
        // runs once per format.
        sandbox_.write(sandbox_.home() / ".kevra" / "config", "ARCHIVE_MODE=" + GetParam() + "\n");
        std::string binary(70000, '\0');
        // Mixes byte values, zero included, so the round trip checks binary content; for example i
        // = 1 gives 7919 >> 3 = 989, stored as 989 - 768 = 221.
        for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
        sandbox_.write("in/report.pdf", binary);
        sandbox_.write("in/photos/one.jpg", "first photo");
        sandbox_.write("in/photos/trip/two.jpg", std::string(5000, 'p'));
        sandbox_.write("in/notes.txt", "notes\n");
    }

    // The stored archive unpacked by a common archiver into `folder`.
    void unpack(const std::string& slug, const std::string& folder) {
        // Copies what the fake service stored for the slug to a file named stored at the sandbox
        // root, then extracts it with the same bsdtar command for every format.
        sandbox_.write(sandbox_.root() / "stored", sandbox_.service().stored_bytes(slug));
        fs::create_directories(sandbox_.root() / folder);
        // ../stored resolves because each target folder sits directly under the root.
        const auto unpacked = sandbox_.shell("cd '" + (sandbox_.root() / folder).string() + "' && bsdtar -xf ../stored");
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    }

    ServiceSandbox sandbox_;
};

TEST_P(PutSeveral, PacksEachInputAtTheTopAndRoundTrips) {
    auto result = sandbox_.run({"put", "in/report.pdf", "in/photos", "in/notes.txt"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("archiving: 3 inputs (report.pdf, photos, notes.txt) -> "), std::string::npos)
        << result.err;
    // The size sums all four files: 70000 + 11 + 5000 + 6 = 75017, so the photos folder counts
    // both of its nested files.
    EXPECT_NE(result.err.find("original size: " + std::to_string(70000 + 11 + 5000 + 6) + " bytes\n"),
              std::string::npos)
        << "the size covers the whole set: " << result.err;
    const std::string slug = slug_of(result.out);
    // tar.gzip is expected to end in .tar.gz; any other mode is used as the suffix as it stands,
    // e.g. 7z gives .7z.
    const std::string suffix = GetParam() == "tar.gzip" ? ".tar.gz" : "." + GetParam();
    // The first input's stem plus a count of the rest: three inputs give report-and-2-more.
    EXPECT_TRUE(sandbox_.service().upload(slug)->filename.ends_with("_report-and-2-more" + suffix))
        << sandbox_.service().upload(slug)->filename;
    unpack(slug, "out");
    // diff -r against the original in folder passes only if each input sits at the archive's top
    // level under its own name.
    const auto same = sandbox_.shell("diff -r '" + (sandbox_.work() / "in").string() + "' '" +
                                     (sandbox_.root() / "out").string() + "'");
    EXPECT_EQ(same.exit_code, 0) << same.out << same.err;

    // The bare form, as a shell glob gives it.
    result = sandbox_.run({"in/photos", "in/notes.txt"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    unpack(slug_of(result.out), "bare");
    // The nested trip folder survives, so a folder input is packed recursively.
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "bare" / "photos" / "trip" / "two.jpg"), std::string(5000, 'p'));
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "bare" / "notes.txt"), "notes\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, PutSeveral, ::testing::Values("zip", "7z", "tar", "tar.gzip", "tar.zst"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name) c = c == '.' ? '_' : c;
                             return name;
                         });

TEST(PutSeveralRefused, BeforeAnythingIsPacked) {
    ServiceSandbox sandbox;
    sandbox.write("one/x.txt", "1");
    sandbox.write("two/x.txt", "2");
    // Both inputs have the base name x.txt and would collide at the archive's top level.
    auto result = sandbox.run({"put", "one/x.txt", "two/x.txt"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: two inputs would both be x.txt in the archive: one/x.txt and two/x.txt; rename one, "
                          "or upload them one at a time\n");
    result = sandbox.run({"put", "one/x.txt", "missing.txt"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: open missing.txt\n\nCaused by:\n    No such file or directory (os error 2)\n");
    // /dev/null exists but is a device, neither a regular file nor a folder.
    result = sandbox.run({"put", "one/x.txt", "/dev/null"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("/dev/null is no file or folder"), std::string::npos) << result.err;
    // None of the three refused calls may reach /reserve.
    for (const auto& request : sandbox.service().requests()) EXPECT_NE(request.path, "/reserve") << "nothing was reserved";
    EXPECT_TRUE(fs::is_empty(sandbox.tmp())) << "no archive was started";
}

}  // namespace
}  // namespace kevra
