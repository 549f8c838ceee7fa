// Diagnostic form of PackageError: the variant name, then what it carries in
// parentheses, all on one line; carried texts go through the one escaper.

#include <fmt/format.h>

#include "zel_package/error.hpp"
#include "zel_package/text.hpp"

namespace zel_package {

// No `default` label: each enumerator has its own case, and the return after the switch serves a
// value cast from outside the enumerators, which then reads as "failed". The views refer to string
// literals, so they never dangle.
std::string_view capnp_kind_name(PackageError::Capnp::Kind kind) noexcept {
    switch (kind) {
        case PackageError::Capnp::Kind::Failed: return "failed";
        case PackageError::Capnp::Kind::Overloaded: return "overloaded";
        case PackageError::Capnp::Kind::Disconnected: return "disconnected";
        case PackageError::Capnp::Kind::Unimplemented: return "unimplemented";
    }
    return "failed";
}

namespace {

// `std::visit` needs a call operator for every alternative of the variant, so an alternative added
// to PackageError needs an overload here.
struct DiagnosticWriter {
    std::string operator()(const PackageError::Capnp& error) const {
        std::string out = fmt::format("Capnp({}: ", capnp_kind_name(error.kind));
        // Escaping keeps a line break or quote in the carried text from splitting or blurring the
        // one-line form.
        out += escaped(error.description);
        out += ')';
        return out;
    }
    std::string operator()(const PackageError::Io& error) const {
        std::string out = "Io(";
        out += escaped(error.message);
        out += ')';
        return out;
    }
    std::string operator()(const PackageError::Utf8& error) const {
        // The length is optional: with length 1 and `valid_up_to` 5 the text is "Utf8(invalid
        // utf-8 sequence of 1 bytes from index 5)"; without one, the sequence is reported as
        // incomplete.
        if (error.error_len) {
            return fmt::format("Utf8(invalid utf-8 sequence of {} bytes from index {})", *error.error_len,
                               error.valid_up_to);
        }
        return fmt::format("Utf8(incomplete utf-8 byte sequence from index {})", error.valid_up_to);
    }
    std::string operator()(const PackageError::SchemaEnum& error) const {
        return fmt::format("SchemaEnum({})", error.value);
    }
    std::string operator()(const PackageError::Invalid& error) const {
        std::string out = "Invalid(\"";
        out += escaped(error.message);
        out += "\")";
        return out;
    }
};

}  // namespace

std::string PackageError::diagnostic() const { return std::visit(DiagnosticWriter{}, value); }

}  // namespace zel_package
