// The model's own operations that need no package: looking a blob up by its
// digest, and equality over the described fields.

#include "zel_package/application.hpp"
#include "zel_package/fields.hpp"

namespace zel_package {

std::optional<std::size_t> Application::find_blob(const Digest& digest) const {
    const auto found = blob_indices.find(digest);
    if (found == blob_indices.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool Application::operator==(const Application& other) const { return fields_equal(*this, other); }

}  // namespace zel_package
