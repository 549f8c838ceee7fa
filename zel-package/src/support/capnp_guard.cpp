/*
 * Translates a caught kj::Exception into the library's own error value, mapping its type to a kind
 * and copying its description.
 */
#include "support/capnp_guard.hpp"

namespace zel_package::detail {
namespace {

PackageError::Capnp::Kind kind_of(kj::Exception::Type type) {
    switch (type) {
        case kj::Exception::Type::OVERLOADED: return PackageError::Capnp::Kind::Overloaded;
        case kj::Exception::Type::DISCONNECTED: return PackageError::Capnp::Kind::Disconnected;
        case kj::Exception::Type::UNIMPLEMENTED: return PackageError::Capnp::Kind::Unimplemented;
        // Covers FAILED and also a type that has no case above.
        default: return PackageError::Capnp::Kind::Failed;
    }
}

}  // namespace

PackageError capnp_error(const kj::Exception& exception) {
    const kj::StringPtr description = exception.getDescription();
    // The text is copied because the StringPtr only points into the exception, which ends with its
    // handler.
    return PackageError::Capnp{kind_of(exception.getType()), std::string(description.cStr(), description.size())};
}

}  // namespace zel_package::detail
