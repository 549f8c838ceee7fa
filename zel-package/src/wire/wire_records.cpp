// Helpers of the wire builders: texts and list sizes in capnp's terms.

#include "wire/wire_records.hpp"

#include <algorithm>

namespace zel_package::detail {

kj::StringPtr text_of(std::string_view text) { return {text.data(), text.size()}; }

unsigned list_size(std::size_t size) { return static_cast<unsigned>(std::min<std::size_t>(size, ~0u)); }

}  // namespace zel_package::detail
