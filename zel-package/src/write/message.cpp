// The message of a package: its size bound, the fill of every section
// through the shared wire records, and the standard framing.

#include "write/message.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/io.h>

#include <algorithm>

#include "support/outcome.hpp"
#include "wire/wire_records.hpp"
#include "zel_package/binding_lists.hpp"

namespace zel_package::detail {
namespace {

// Upper bounds, in words, of what each part of the message takes. A struct
// list always carries a tag word; texts and data are rounded up generously.
template <class Struct>
constexpr std::uint64_t struct_words() {
    // A struct is its data section, already counted in words, followed by its pointers of one word
    // each.
    return std::uint64_t{Struct::_capnpPrivate::dataWordSize} + Struct::_capnpPrivate::pointerCount;
}
template <class Struct>
constexpr std::uint64_t struct_list_words(std::size_t count) {
    // The 1 is the tag word in front of the elements: 3 structs of 4 words take 13.
    return 1 + count * struct_words<Struct>();
}
// Rounds up with at least one byte to spare, which leaves room for the NUL that ends a text: 7
// bytes give 1 word, while 8 bytes give 2, as the text then takes 9.
constexpr std::uint64_t byte_words(std::size_t bytes) { return bytes / 8 + 1; }

// Adds to the list itself what hangs off each binding: two texts, the shape at 4 bytes per
// dimension, and the slices as a struct list of their own.
std::uint64_t binding_words(std::span<const Binding> bindings) {
    std::uint64_t words = struct_list_words<wire::Binding>(bindings.size());
    for (const Binding& binding : bindings) {
        words += byte_words(binding.name.size()) + byte_words(binding.dtype.size()) +
                 byte_words(binding.shape.size() * 4) + struct_list_words<wire::RegionSlice>(binding.slices.size());
    }
    return words;
}

// The struct is counted here as well, apart from the pointer to it that `wire::Application`
// already includes. The attach order is counted at 4 bytes per entry.
std::uint64_t host_exchange_words(const HostExchange& exchange) {
    std::uint64_t words = struct_words<wire::HostExchange>() + struct_list_words<wire::HostPage>(exchange.pages.size()) +
                          byte_words(exchange.attach_order.size() * 4) +
                          struct_list_words<wire::HostCall>(exchange.calls.size());
    for (const HostCall& call : exchange.calls) {
        words += byte_words(call.name.size()) + struct_list_words<wire::HostSlice>(call.inputs.size()) +
                 struct_list_words<wire::HostSlice>(call.outputs.size());
    }
    return words;
}

// Mirrors `fill_application`, with the leading 1 for the root pointer. A field that is filled
// there but not counted here can push the message past its first segment. `encoded` must hold one
// entry per blob, in the same order, as it is indexed without a check.
std::uint64_t message_words(const Application& app, const std::vector<EncodedBlob>& encoded) {
    std::uint64_t words = 1 + struct_words<wire::Application>() + byte_words(app.compiler_version.size()) +
                          byte_words(TARGET.size()) + byte_words(sizeof(Digest));
    words += struct_list_words<wire::Blob>(app.blobs.size());
    for (std::size_t i = 0; i < app.blobs.size(); ++i) {
        // The same choice as in `fill_blobs`: a raw entry has an empty `compressed`, so its size
        // has to come from the blob.
        const std::size_t stored =
            encoded[i].codec == wire::BlobCodec::RAW ? app.blobs[i].bytes.size() : encoded[i].compressed.size();
        words += byte_words(sizeof(Digest)) + byte_words(stored);
    }
    words += struct_list_words<wire::TileImage>(app.tiles.size());
    for (const TileImage& tile : app.tiles) {
        words += struct_list_words<wire::Segment>(tile.segments.size());
    }
    for (const BindingListView& list : binding_lists(app)) {
        words += binding_words(list.bindings);
    }
    words += host_exchange_words(app.host_exchange);
    words += struct_list_words<wire::EntryPoint>(app.entry_points.size());
    for (const EntryPoint& entry : app.entry_points) {
        words += byte_words(entry.name.size());
    }
    return words + struct_list_words<wire::DeviceConfigWrite>(app.device_config_writes.size());
}

// `out` sets the number of rounds, and the caller sized it from `blobs`; `encoded` must be at
// least as long. Entry `i` of all three describes the same blob, which keeps the indices in the
// segments valid.
void fill_blobs(capnp::List<wire::Blob>::Builder out, std::span<const Blob> blobs,
                const std::vector<EncodedBlob>& encoded) {
    for (unsigned i = 0; i < out.size(); ++i) {
        const Blob& blob = blobs[i];
        out[i].setSha256({blob.digest.data(), blob.digest.size()});
        // The size of the content, not of what is stored: a blob of 10,000 bytes compressed to 400
        // records 10,000, which a reader needs as the capacity to decode into. It is recorded for
        // raw blobs too.
        out[i].setUncompressedSize(blob.bytes.size());
        out[i].setCodec(encoded[i].codec);
        if (encoded[i].codec == wire::BlobCodec::RAW) {
            out[i].setData({blob.bytes.data(), blob.bytes.size()});
        } else {
            out[i].setData({encoded[i].compressed.data(), encoded[i].compressed.size()});
        }
    }
}

void fill_application(wire::Application::Builder root, const Application& app,
                      const std::vector<EncodedBlob>& encoded) {
    root.setSchemaVersion(SCHEMA_VERSION);
    root.setCompilerVersion(text_of(app.compiler_version));
    root.setTarget(text_of(TARGET));
    root.setTileMemoryBase(TILE_MEMORY_BASE);
    root.setTileMemorySize(TILE_MEMORY_SIZE);
    fill_blobs(root.initBlobs(list_size(app.blobs.size())), app.blobs, encoded);
    fill_tiles(root.initTiles(list_size(app.tiles.size())), app.tiles);
    fill_bindings(root.initInputs(list_size(app.inputs.size())), app.inputs);
    fill_bindings(root.initOutputs(list_size(app.outputs.size())), app.outputs);
    fill_bindings(root.initWeights(list_size(app.weights.size())), app.weights);
    fill_host_exchange(root.initHostExchange(), app.host_exchange);
    fill_entry_points(root.initEntryPoints(list_size(app.entry_points.size())), app.entry_points);
    // Kept in a local so that the pointer and the length below are taken from one object that
    // outlives the call, which copies the bytes into the message.
    const Digest digest = app.build_digest();
    root.setBuildDigest({digest.data(), digest.size()});
    fill_config_writes(root.initDeviceConfigWrites(list_size(app.device_config_writes.size())),
                       app.device_config_writes);
}

// Reading a message charges the traversal limit with every word of it, and
// a read that would leave nothing of the limit fails: the largest message
// that reads is one word below the limit.
constexpr std::uint64_t MAX_MESSAGE_WORDS = TRAVERSAL_LIMIT_WORDS - 1;

// Sums the words actually used in every segment, without the segment table that framing puts in
// front. A message of exactly `MAX_MESSAGE_WORDS` passes; one more word is refused.
Outcome check_message_size(capnp::MessageBuilder& message) {
    std::uint64_t words = 0;
    for (const auto segment : message.getSegmentsForOutput()) {
        words += segment.size();
    }
    if (words > MAX_MESSAGE_WORDS) {
        return std::unexpected(PackageError::Capnp{
            PackageError::Capnp::Kind::Failed,
            fmt::format("message is too large: {} words, the largest that can be read is {} words", words,
                        MAX_MESSAGE_WORDS)});
    }
    return {};
}

std::vector<std::byte> frame(capnp::MessageBuilder& message) {
    // The computed size includes the segment table, so the buffer fits the framed message exactly.
    // It has to be right beforehand, as the array stream writes into fixed memory and cannot grow.
    std::vector<std::byte> out(capnp::computeSerializedSizeInWords(message) * sizeof(capnp::word));
    kj::ArrayOutputStream stream(kj::arrayPtr(reinterpret_cast<kj::byte*>(out.data()), out.size()));
    capnp::writeMessage(stream, message);
    return out;
}

// The first segment is what the message will need, so it stays one segment;
// capnp cannot make a single segment larger than 2^29 words anyway.
capnp::uint first_segment_words(const Application& app, const std::vector<EncodedBlob>& encoded) {
    // The cap is 536,870,911 words, just under 4 GiB. It also keeps the cast lossless, as the
    // bound is computed in 64 bits and `capnp::uint` is narrower.
    constexpr std::uint64_t MAX_SEGMENT_WORDS = (std::uint64_t{1} << 29) - 1;
    return static_cast<capnp::uint>(std::min(message_words(app, encoded), MAX_SEGMENT_WORDS));
}

}  // namespace

std::expected<std::vector<std::byte>, PackageError> build_message(const Application& app,
                                                                  const std::vector<EncodedBlob>& encoded,
                                                                  bool validate) {
    // The size given here is a first allocation, not a limit: content beyond it goes into further
    // segments, which the size check and the framing both handle.
    capnp::MallocMessageBuilder message(first_segment_words(app, encoded));
    fill_application(message.initRoot<wire::Application>(), app, encoded);
    // Done on the filled message, because the estimate is an upper bound and could refuse one that
    // fits. Without `validate`, an oversized message is still framed and returned.
    if (validate) {
        if (auto checked = check_message_size(message); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    return frame(message);
}


}  // namespace zel_package::detail
