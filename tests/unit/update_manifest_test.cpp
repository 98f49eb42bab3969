/*
 * Checks parse_update_manifest against one valid manifest and a set of rejected ones, pinning the
 * exact error texts. kLinks holds all six link fields, and the tests either splice it into a
 * manifest or use it whole.
 */
#include "update/update_manifest.h"

#include <gtest/gtest.h>

namespace kevra {
namespace {

const std::string kLinks =
    R"({"linux_installer": "https://h/i.sh", "linux_binary": "b", "macos_aarch64": "c", "macos_x86_64": "d",
        "windows_exe": "e", "windows_zip": "f"})";

TEST(UpdateManifest, ReadsVersionAndInstallerIgnoringExtraKeys) {
    // The closing brace of kLinks is cut off so that an extra key can be added inside links;
    // unknown keys at both levels and trailing whitespace are accepted.
    auto manifest = parse_update_manifest(R"({"version": "v1.09", "notes": [1, 2], "links": )" +
                                          kLinks.substr(0, kLinks.size() - 1) + R"(, "extra": {}}})" + "\n\t ");
    ASSERT_TRUE(manifest.ok()) << manifest.failure().message;
    EXPECT_EQ(manifest->version, "v1.09");
    EXPECT_EQ(manifest->links.linux_installer, "https://h/i.sh");
    EXPECT_EQ(manifest->links.windows_zip, "f");
}

TEST(UpdateManifest, RefusesWhatItCannotTrust) {
    // Each case pins its message: a wrong type, a repeated key at either level, a missing field,
    // and a links or top-level value that is not an object.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"version": 1.8, "links": )" + kLinks + "}", "invalid type: floating point `1.8`, expected a string"},
        {R"({"version": "v1", "version": "v2", "links": )" + kLinks + "}", "duplicate field `version`"},
        {R"({"version": "v1", "links": {"linux_installer": "a", "linux_installer": "b"}})",
         "duplicate field `linux_installer`"},
        {R"({"version": "v1", "links": {"linux_installer": "a"}})", "missing field `linux_binary`"},
        {R"({"links": )" + kLinks + "}", "missing field `version`"},
        {R"({"version": "v1", "links": "x"})", "invalid type: string \"x\", expected a links object"},
        {"[]", "invalid type: sequence, expected a manifest object"},
    };
    for (const auto& [json, reason] : cases) {
        auto manifest = parse_update_manifest(json);
        ASSERT_FALSE(manifest.ok()) << json;
        EXPECT_EQ(manifest.failure().message, reason);
    }
    // Empty input, an unclosed object and text after the object also fail, but their messages are
    // not pinned.
    for (const std::string& bad :
         std::vector<std::string>{"", "{", R"({"version": "v1", "links": )" + kLinks + "} trailing"}) {
        EXPECT_FALSE(parse_update_manifest(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace kevra
