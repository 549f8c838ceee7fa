// The reader's rules, applied by the writer to the model it is given, through
// the reader's own checks: UTF-8 of every kept text, the blob rules, then the
// structural rules.

#include "write/readable.hpp"

#include <fmt/format.h>

#include <limits>

#include "model/validation.hpp"
#include "model/blob_rules.hpp"
#include "support/sha256.hpp"
#include "support/utf8_text.hpp"
#include "zel_package/binding_lists.hpp"

namespace zel_package::detail {
namespace {

// Stops at the first bad text and hands back that check's own outcome, so the error reaches the
// caller unchanged. Within a binding the name is checked before the dtype.
Outcome check_bindings_text(std::span<const Binding> bindings) {
    for (const Binding& binding : bindings) {
        if (auto name = check_utf8(binding.name); !name) {
            return name;
        }
        if (auto dtype = check_utf8(binding.dtype); !dtype) {
            return dtype;
        }
    }
    return {};
}

// Hashes the bytes of each blob again instead of relying on the digest in the model. For one blob
// a wrong digest is reported before a duplicate, and an earlier blob's error before a later one's.
Outcome check_blobs(std::span<const Blob> blobs) {
    BlobIndex index;
    index.reserve(blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        const Digest computed = sha256(blobs[i].bytes);
        if (auto checked = check_blob_digest(blobs[i].digest, computed); !checked) {
            return checked;
        }
        // The computed digest equals the model's by now, so indexing either is the same; a second
        // blob with equal bytes fails here.
        if (auto indexed = index_blob(index, computed); !indexed) {
            return indexed;
        }
    }
    return {};
}

// Binding lists come first, then host calls, then entry points, which decides the error reported
// when several names are bad.
Outcome check_named_texts(const Application& app) {
    for (const BindingListView& list : binding_lists(app)) {
        if (auto checked = check_bindings_text(list.bindings); !checked) {
            return checked;
        }
    }
    for (const HostCall& call : app.host_exchange.calls) {
        if (auto checked = check_utf8(call.name); !checked) {
            return checked;
        }
    }
    for (const EntryPoint& entry : app.entry_points) {
        if (auto checked = check_utf8(entry.name); !checked) {
            return checked;
        }
    }
    return {};
}

}  // namespace

// The order matters only for a model with several faults: a bad compiler version hides a bad
// digest, and both hide a structural error.
Outcome check_readable(const Application& app) {
    if (auto checked = check_utf8(app.compiler_version); !checked) {
        return checked;
    }
    if (auto checked = check_blobs(app.blobs); !checked) {
        return checked;
    }
    if (auto checked = check_named_texts(app); !checked) {
        return checked;
    }
    return validate_structure(app);
}

// The model's index is wider than the wire field. Without this check 4,294,967,296 would be cut to
// 0 and name the first blob; 4,294,967,295 still passes. Whether the blob exists is not looked at
// here.
Outcome check_blob_indices(const Application& app) {
    for (const TileImage& tile : app.tiles) {
        for (const Segment& segment : tile.segments) {
            if (segment.blob > std::numeric_limits<std::uint32_t>::max()) {
                return fail(fmt::format("segment blob index {} on tile {} does not fit in 32 bits", segment.blob,
                                        tile.physical_tile));
            }
        }
    }
    return {};
}

}  // namespace zel_package::detail
