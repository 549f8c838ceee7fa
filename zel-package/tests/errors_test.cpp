// Diagnostic forms of PackageError, UTF-8 checking of texts, and the default model.

#include <gtest/gtest.h>

#include "support/utf8_text.hpp"
#include "zel_package/application.hpp"

namespace zel_package {
namespace {

// Compares exact strings, so a change in quoting, escaping or wording fails here. Invalid texts
// are quoted with quotes and backslashes escaped, while Io and Capnp texts stand bare in
// parentheses.
TEST(PackageError, DiagnosticFormIsOneLineWithTheVariantName) {
    struct Case {
        PackageError error;
        std::string_view diagnostic;
    };
    const Case cases[] = {
        {invalid("build digest mismatch"), R"(Invalid("build digest mismatch"))"},
        {invalid("empty or duplicate binding "), R"(Invalid("empty or duplicate binding "))"},
        {invalid("binding a\"b\\c\nd\x01 slice is too large"),
         R"(Invalid("binding a\"b\\c\nd\u{1} slice is too large"))"},
        {PackageError::SchemaEnum{2}, "SchemaEnum(2)"},
        {PackageError::Io{"Destination buffer is too small"}, "Io(Destination buffer is too small)"},
        {PackageError::Utf8{3, std::uint8_t{1}}, "Utf8(invalid utf-8 sequence of 1 bytes from index 3)"},
        {PackageError::Utf8{5, std::nullopt}, "Utf8(incomplete utf-8 byte sequence from index 5)"},
        {PackageError::Capnp{PackageError::Capnp::Kind::Failed, "Message ends prematurely.\nsecond line"},
         R"(Capnp(failed: Message ends prematurely.\nsecond line))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
}

// Pins each alternative's index in the variant, so inserting or reordering one fails here. The
// contents do not matter, hence the default-constructed values.
TEST(PackageError, VariantsStandInTheirDeclaredOrder) {
    EXPECT_EQ(PackageError(PackageError::Capnp{}).value.index(), 0U);
    EXPECT_EQ(PackageError(PackageError::Io{}).value.index(), 1U);
    EXPECT_EQ(PackageError(PackageError::Utf8{}).value.index(), 2U);
    EXPECT_EQ(PackageError(PackageError::SchemaEnum{}).value.index(), 3U);
    EXPECT_EQ(PackageError(PackageError::Invalid{}).value.index(), 4U);
}

TEST(Utf8, AcceptsWellFormedAndLocatesTheFirstBadByte) {
    // An empty error means the bytes must be accepted. Otherwise Utf8 holds the index where the
    // bad sequence starts and its length, or nullopt when the text ends before the sequence is
    // complete.
    struct Case {
        std::string_view bytes;
        std::optional<PackageError::Utf8> error;
    };
    // The length counts only the bytes that could still begin a valid sequence. E0 must be
    // followed by A0 to BF, so E0 80 AF fails with length 1, whereas E2 82 is a good start and 'y'
    // breaks it with length 2 from index 1.
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii text, longer than a word", std::nullopt},
        {"na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", std::nullopt},                   // U+FFFF, U+10FFFF
        {"abcdefghij\x80", PackageError::Utf8{10, std::uint8_t{1}}},       // stray continuation
        {"ab\xC0\xAF", PackageError::Utf8{2, std::uint8_t{1}}},            // overlong '/'
        {"\xE0\x80\xAF", PackageError::Utf8{0, std::uint8_t{1}}},          // overlong three-byte form
        {"\xED\xA0\x80", PackageError::Utf8{0, std::uint8_t{1}}},          // surrogate U+D800
        {"\xF4\x90\x80\x80", PackageError::Utf8{0, std::uint8_t{1}}},      // above U+10FFFF
        {"\xF5\x80\x80\x80", PackageError::Utf8{0, std::uint8_t{1}}},
        {"x\xE2\x82y", PackageError::Utf8{1, std::uint8_t{2}}},            // sequence cut short
        {"x\xE2\x82", PackageError::Utf8{1, std::nullopt}},                // text ends inside it
        {"\xFF", PackageError::Utf8{0, std::uint8_t{1}}},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the unprintable bytes, so a failing case stays readable in the
        // log.
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const auto checked = detail::check_utf8(c.bytes);
        if (c.error) {
            // Stops here on unexpected success, because calling error() on an expected that holds
            // a value is undefined.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), PackageError(*c.error));
        } else {
            EXPECT_TRUE(checked);
        }
    }
}

TEST(Application, DefaultHasCompilerVersionAndNothingElseAndIsRejected) {
    const Application app;
    EXPECT_EQ(app.compiler_version, "0.1.0");
    EXPECT_TRUE(app.blobs.empty());
    EXPECT_TRUE(app.tiles.empty());
    EXPECT_EQ(app.host_exchange, HostExchange{});
    EXPECT_TRUE(app.entry_points.empty());
    EXPECT_TRUE(app.device_config_writes.empty());
    // Equal only if validate() fails with exactly this error; a success or another message does
    // not match.
    EXPECT_EQ(app.validate(), std::unexpected(invalid("application has no tiles")));
}

}  // namespace
}  // namespace zel_package
