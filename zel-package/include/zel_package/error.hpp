#pragma once
// PackageError: the error of a package, whatever reads, checks or writes it.
// Every operation on a package returns std::expected<T, PackageError>; an
// error is made where the fault is found and passed up unchanged. Two other
// errors stand where no package is involved: `JsonError` (json.hpp), a fault
// of a JSON model with its place in the document, and `std::error_code`, the
// system's error of a byte stream (byte_stream.hpp) or an output file
// (writer.hpp), which a read turns into `Io` when it meets it.

#include "zel_package/cxx23.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zel_package {

/// The error of every fallible library operation.
struct PackageError {
    /// A message that cannot be framed or read, or a malformed pointer.
    struct Capnp {
        /// The message reader's classification of the fault.
        enum class Kind : std::uint8_t { Failed, Overloaded, Disconnected, Unimplemented };
        Kind kind = Kind::Failed;
        std::string description;
        bool operator==(const Capnp&) const = default;
    };
    /// A fault of input, output or resources, with `message` saying which: a
    /// payload that does not decompress or compress (the codec's name for the
    /// fault), a file that cannot be opened or written, a read over its memory
    /// budget, an allocation that failed. `error_number` is the errno of the
    /// system call that failed on a file, 0 for a fault of any other kind; the
    /// diagnostic form shows the message only.
    struct Io {
        std::string message;
        int error_number = 0;

        Io() = default;
        Io(std::string text, int error = 0) : message(std::move(text)), error_number(error) {}
        bool operator==(const Io&) const = default;
    };
    /// A text that is not UTF-8: `valid_up_to` is the offset of the first invalid byte,
    /// `error_len` the length of the invalid sequence, or empty when the text ends inside one.
    struct Utf8 {
        std::size_t valid_up_to = 0;
        std::optional<std::uint8_t> error_len;
        bool operator==(const Utf8&) const = default;
    };
    /// A blob codec outside the enum; carries the 16-bit value read.
    struct SchemaEnum {
        std::uint16_t value = 0;
        bool operator==(const SchemaEnum&) const = default;
    };
    /// A rule of the library's own, with its fixed text.
    struct Invalid {
        std::string message;
        bool operator==(const Invalid&) const = default;
    };

    using Variant = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;
    Variant value;

    PackageError(Capnp error) : value(std::move(error)) {}
    PackageError(Io error) : value(std::move(error)) {}
    PackageError(Utf8 error) : value(error) {}
    PackageError(SchemaEnum error) : value(error) {}
    PackageError(Invalid error) : value(std::move(error)) {}

    /// True when the error is of variant `V`.
    template <class V>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    /// The one-line diagnostic form: the variant name and what it carries in
    /// parentheses, an `Invalid` text between double quotes.
    [[nodiscard]] std::string diagnostic() const;

    bool operator==(const PackageError&) const = default;
};

/// The name of a `Capnp` error's kind as diagnostics show it: "failed",
/// "overloaded", "disconnected" or "unimplemented".
[[nodiscard]] std::string_view capnp_kind_name(PackageError::Capnp::Kind kind) noexcept;

/// Shorthand for the `Invalid` variant with a fixed text.
[[nodiscard]] inline PackageError invalid(std::string message) {
    return PackageError::Invalid{std::move(message)};
}

}  // namespace zel_package
