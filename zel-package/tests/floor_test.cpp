// bench/floor's records floor visits every field of every record of a
// package: the length of the canonical digest sequence that it counts on the
// way is the length of the one the library hashes. A field that the floor
// does not visit makes its count short, and the floor too cheap.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "model/build_digest.hpp"
#include "rich_application.hpp"
#include "test_files.hpp"
#include "tool_run.hpp"
#include "zel_package/writer.hpp"

namespace zel_package {
namespace {

TEST(Floor, CountsTheCanonicalSequenceOfTheLibrary) {
    const testing::TemporaryDirectory dir("floor");
    const auto package = dir.path() / "marked.zel";
    const Application app = testing::every_number_marked();  // a number that is 0 may be left out
    const auto written = write_package_file(app, package, {.validate = false});
    ASSERT_TRUE(written.has_value()) << written.error().diagnostic();

    const testing::ToolRun run = testing::run_tool(FLOOR_PATH, {"sizes", package.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream sizes(run.out);
    std::uint64_t file = 0, decoded = 0, canonical = 0;
    sizes >> file >> decoded >> canonical;
    ASSERT_TRUE(sizes) << run.out;

    detail::CanonicalHasher hash;
    detail::hash_header(hash);
    detail::hash_record(hash, app);
    EXPECT_EQ(canonical, hash.length());
}

}  // namespace
}  // namespace zel_package
