// The blob step: decoding raw and zstd payloads, digest checks, duplicates
// across codecs, and the order in which one blob meets its errors.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <optional>

#include "legacy_frames.hpp"
#include "package_builder.hpp"
#include "zel_package/storage.hpp"

namespace zel_package {
namespace {

using testing::ByteVector;
using testing::PackageSpec;
using testing::WireBlob;

// A package of the given blobs and one tile, so that it passes validation.
PackageSpec spec_of(std::vector<WireBlob> blobs) {
    PackageSpec spec;
    spec.blobs = std::move(blobs);
    spec.model.tiles = {TileImage{.physical_tile = 0}};
    return spec;
}

// Takes a spec through the wire form and back, so the tests below see what a reader makes of the
// package and not the spec itself.
std::expected<Application, PackageError> read_spec(const PackageSpec& spec) {
    return testing::read_bytes(testing::build_package(spec));
}

ByteVector compress(const ByteVector& content) { return *testing::zstd_blob(content).stored; }

// `a` is taken by value, so the caller's vector stays as it was and can be used again in the same
// table of cases.
ByteVector concat(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Blobs, DecodeRawAndZstdPayloadsAndIndexThem) {
    const ByteVector text = testing::pattern(10'000, 1);
    // The third blob is empty: it still needs a digest and a position of its own, like the two
    // with content.
    const PackageSpec spec = spec_of({testing::raw_blob(testing::pattern(300, 2)), testing::zstd_blob(text),
                                      testing::raw_blob({})});
    const auto app = read_spec(spec);
    ASSERT_TRUE(app) << app.error().diagnostic();
    ASSERT_EQ(app->blobs.size(), 3U);
    EXPECT_EQ(app->blobs[1].bytes, Bytes(text.begin(), text.end()));
    // Digests are compared with those of the content before compression, and each one must lead
    // back to the position the blob has in the package.
    for (std::size_t i = 0; i < app->blobs.size(); ++i) {
        EXPECT_EQ(app->blobs[i].digest, testing::digest_of(spec.blobs[i].content));
        EXPECT_EQ(app->find_blob(app->blobs[i].digest), i);
    }
    // A digest that none of the three blobs has must give no position at all, rather than a
    // default of 0.
    EXPECT_EQ(app->find_blob(Digest{}), std::nullopt);
}

// The digest index is the read's: a model built by hand has none, and a blob
// moved or dropped since the read is not found at a stale position.
TEST(Blobs, FindBlobNeverAnswersAStalePosition) {
    auto app = read_spec(spec_of({testing::raw_blob(testing::pattern(10, 1)), testing::raw_blob(testing::pattern(10, 2)),
                                  testing::raw_blob(testing::pattern(10, 3))}));
    ASSERT_TRUE(app) << app.error().diagnostic();
    // Both digests are copied out before the erase, which shifts the remaining blobs down by one.
    const Digest last = app->blobs[2].digest;
    const Digest first = app->blobs[0].digest;
    // The two lookups go stale in different ways. The last blob moves from position 2 to 1, so its
    // recorded position is past the end; the first blob's position 0 still exists but now holds
    // another blob. The index may therefore be used only after checking both the range and the
    // digest found there.
    app->blobs.erase(app->blobs.begin());
    EXPECT_EQ(app->find_blob(last), std::nullopt);
    EXPECT_EQ(app->find_blob(first), std::nullopt);

    // Copies the blobs but not the index, so even a blob that is present is not found: there is no
    // fallback to a linear search.
    Application by_hand;
    by_hand.blobs = app->blobs;
    EXPECT_EQ(by_hand.find_blob(last), std::nullopt);
}

// The declared size acts as a capacity and not as an exact length: more than the content needs is
// accepted, less is an error.
TEST(Blobs, ZstdPayloadsDecodeUpToTheDeclaredSize) {
    const ByteVector content = testing::pattern(4096, 3);
    struct Case {
        const char* name;
        ByteVector stored;
        std::uint64_t declared;
        ByteVector decoded;  // empty with `fails` set
        bool fails = false;
    };
    const ByteVector first = testing::pattern(100, 4);
    const ByteVector compressed = compress(content);
    const ByteVector skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'};
    // Declared sizes against content: 4095 is one short of the 4096 bytes and fails, while 4196
    // succeeds and the result is still 4096 long. Two frames of 100 and 4096 bytes fit in 5000 and
    // come out joined. The skippable frame adds nothing, so 100 + 100 bytes fill the 200 exactly.
    // An empty payload with capacity 0 is a valid empty blob, whereas a real frame with capacity 0
    // is not.
    const Case cases[] = {
        {"exact capacity", compress(content), content.size(), content},
        {"capacity larger than the content", compress(content), content.size() + 100, content},
        {"one byte short", compress(content), content.size() - 1, {}, true},
        {"capacity zero with content", compress(content), 0, {}, true},
        {"empty payload", {}, 0, {}},
        {"two frames back to back", concat(compress(first), compress(content)), 5000, concat(first, content)},
        {"a skippable frame between", concat(concat(compress(first), skippable), compress(first)), 200,
         concat(first, first)},
        {"not a frame", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 100, {}, true},
        {"truncated frame", ByteVector(compressed.begin(), compressed.end() - 3), 5000, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No digest is given, so the one in the package follows from `content`. A failing case
        // leaves `content` empty, but that plays no part, as decoding fails before a digest can be
        // compared.
        WireBlob blob{.content = c.decoded, .codec = 1, .stored = c.stored, .uncompressed_size = c.declared};
        const auto app = read_spec(spec_of({blob}));
        if (c.fails) {
            ASSERT_FALSE(app);
            // The kind tells the two failures apart: a payload that decoded by mistake would be
            // reported as a digest mismatch, which is not `Io`.
            EXPECT_TRUE(app.error().is<PackageError::Io>()) << app.error().diagnostic();
        } else {
            ASSERT_TRUE(app) << app.error().diagnostic();
            EXPECT_EQ(app->blobs[0].bytes, Bytes(c.decoded.begin(), c.decoded.end()));
        }
    }
}

TEST(Blobs, IoErrorCarriesTheDecompressorsName) {
    const ByteVector content = testing::pattern(64, 5);
    // One byte less than the 64 of the content, the smallest shortfall that makes the decoder run
    // out of room.
    WireBlob blob{.content = content, .codec = 1, .stored = compress(content), .uncompressed_size = 63};
    const auto app = read_spec(spec_of({blob}));
    // The text is zstd's own, passed on unchanged, so a library that words its errors differently
    // would fail this test.
    EXPECT_EQ(app, std::unexpected(PackageError(PackageError::Io{"Destination buffer is too small"})));
}

TEST(Blobs, RawPayloadsIgnoreTheDeclaredSize) {
    WireBlob blob = testing::raw_blob(testing::pattern(50));
    // 7 is less than the 50 bytes stored, so a reader that used the size as a capacity for raw
    // payloads would fail or cut the blob.
    blob.uncompressed_size = 7;
    EXPECT_TRUE(read_spec(spec_of({blob})));
}

TEST(Blobs, StoredDigestMustBeThe32BytesOfTheDecodedContent) {
    const ByteVector content = testing::pattern(64, 6);
    const Digest digest = testing::digest_of(content);
    const ByteVector right(digest.begin(), digest.end());
    struct Case {
        const char* name;
        WireBlob blob;
    };
    // All the cases must give the same error, so a digest of the wrong length is a mismatch like
    // any other. The 33 bytes begin with the right 32, which a comparison of the common prefix
    // would accept, and the 31 bytes catch the opposite slip. The absent case sets an empty
    // vector, which is not the same as leaving `sha256` unset, where the right digest is filled
    // in.
    const Case cases[] = {
        {"31 bytes", WireBlob{.content = content, .sha256 = ByteVector(right.begin(), right.end() - 1)}},
        {"33 bytes", WireBlob{.content = content, .sha256 = concat(right, {0})}},
        {"absent", WireBlob{.content = content, .sha256 = ByteVector{}}},
        {"one bit off", WireBlob{.content = content, .sha256 = concat(ByteVector(right.begin(), right.end() - 1),
                                                                      {static_cast<std::uint8_t>(right[31] ^ 1)})}},
        {"digest of the compressed payload",
         WireBlob{.content = content, .codec = 1, .stored = compress(content),
                  .sha256 = [&] {
                      // The digest covers the decoded content. This one is correct for the bytes
                      // as stored, so it would pass if the reader hashed the payload before
                      // decoding it.
                      const Digest d = testing::digest_of(compress(content));
                      return ByteVector(d.begin(), d.end());
                  }()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_spec(spec_of({c.blob})), std::unexpected(invalid("blob digest mismatch")));
    }
}

TEST(Blobs, EqualContentIsADuplicateWhateverTheCodec) {
    const ByteVector content = testing::pattern(500, 7);
    // The stored bytes and the codec differ, but both payloads decode to the same 500 bytes and so
    // have one digest.
    const auto app = read_spec(spec_of({testing::raw_blob(content), testing::zstd_blob(content)}));
    EXPECT_EQ(app, std::unexpected(invalid("duplicate package blob digest")));
}

TEST(Blobs, EachBlobMeetsItsErrorsInOrder) {
    const ByteVector content = testing::pattern(64, 8);
    struct Case {
        const char* name;
        std::function<void(testing::PackageMessage&)> change;
        PackageError error;
    };
    // Overwrites the blob's first pointer word with a list pointer that leads out of the message,
    // so the failure comes when the digest is fetched and not when the payload is decoded.
    const auto bad_sha = [](testing::PackageMessage& m) {
        testing::PackageMessage::set_pointer_word(capnp::AnyStruct::Reader(m.root().getBlobs()[0].asReader()), 0,
                                                  testing::OUT_OF_BOUNDS_LIST_POINTER);
    };
    // Each case puts two faults in one blob or one fault at an edge, and the expected error shows
    // which step runs first: the codec is checked, then the payload is decoded, then the digest is
    // read.
    const Case cases[] = {
        {"codec 2 before anything is decoded",
         [](testing::PackageMessage& m) {
             // The cast makes a value that the enum does not name, which the wire can still carry.
             // The payload is no zstd frame either, so getting `SchemaEnum` shows that no decoding
             // was tried.
             m.root().getBlobs()[0].setCodec(static_cast<wire::BlobCodec>(2));
             m.root().getBlobs()[0].setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>("junk"), 4));
         },
         PackageError::SchemaEnum{2}},
        {"codec 0xFFFF", [](testing::PackageMessage& m) { m.root().getBlobs()[0].setCodec(static_cast<wire::BlobCodec>(0xFFFF)); },
         PackageError::SchemaEnum{0xFFFF}},
        {"broken payload before a malformed digest pointer",
         [&](testing::PackageMessage& m) {
             // The payload stays the raw content and is only labelled as zstd, so decoding fails
             // at the start of the frame, ahead of the broken digest pointer.
             m.root().getBlobs()[0].setCodec(wire::BlobCodec::ZSTD);
             bad_sha(m);
         },
         PackageError::Io{"Unknown frame descriptor"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PackageMessage message(spec_of({testing::raw_blob(content)}));
        c.change(message);
        EXPECT_EQ(testing::read_bytes(message.bytes()), std::unexpected(c.error));
    }
    // The control for the last case: with a good payload the same broken pointer does give
    // `Capnp`. Without this, the `Io` above could also mean that the pointer was never bad.
    testing::PackageMessage message(spec_of({testing::raw_blob(content)}));
    bad_sha(message);
    const auto result = testing::read_bytes(message.bytes());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<PackageError::Capnp>());
}

TEST(Blobs, AnUnreservableDeclaredSizeFailsWithIo) {
    // Frames that cannot be sized leave only the declared size to reserve;
    // with no budget to trim it, 2^64-1 bytes cannot be had.
    const ByteVector content = testing::pattern(16, 9);
    const ByteVector whole = compress(content);
    const ByteVector truncated(whole.begin(), whole.end() - 2);
    // The declared size and the budget are both 2^64-1, so neither limits the other and the full
    // value reaches the reservation.
    WireBlob blob{.content = content, .codec = 1, .stored = truncated, .uncompressed_size = ~std::uint64_t{0}};
    const auto app = testing::read_bytes(testing::build_package(spec_of({blob})),
                                         ReadOptions{.memory_budget = ~std::uint64_t{0}});
    // This is the text for a failed reservation, which comes before decompression, so the cut
    // frame itself is not what gets reported.
    EXPECT_EQ(app, std::unexpected(PackageError(PackageError::Io{"declared size cannot be reserved"})));
}

// The light read of storage reports each blob as stored, without decoding:
// a payload that would not decode is still listed.
TEST(Blobs, StoredBlobsAreListedAsStoredWithoutDecoding) {
    const ByteVector text = testing::pattern(10'000, 1);
    WireBlob broken = testing::zstd_blob(testing::pattern(64, 5));
    // Changes the last byte and keeps the length, so the listing must show the blob with an
    // unchanged size although its payload is damaged.
    broken.stored->back() ^= 0xFF;
    const PackageSpec spec = spec_of({testing::raw_blob(testing::pattern(300, 2)), testing::zstd_blob(text), broken});
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("stored_blobs_" + std::to_string(::getpid()) + ".zel");
    // The stream is a temporary, so it is closed and flushed when the statement ends, and the file
    // is complete before the next read. Opening it again replaces the earlier content.
    const auto write = [&](const std::vector<std::byte>& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    };
    const std::vector<std::byte> package = testing::build_package(spec);
    write(package);
    const auto stored = read_stored_blobs(path);
    ASSERT_TRUE(stored) << stored.error().diagnostic();
    std::vector<StoredBlob> expected;
    for (const WireBlob& blob : spec.blobs) {
        const Digest digest = testing::digest_of(blob.content);
        // The listed size is that of the payload in the package: the compressed length where there
        // is one, otherwise the length of the content.
        const std::size_t size = blob.stored ? blob.stored->size() : blob.content.size();
        expected.push_back({digest, blob.codec == 0 ? BlobCodec::Raw : BlobCodec::Zstd, size});
    }
    EXPECT_EQ(*stored, expected);

    // 40 bytes are a few words of the message, far less than its blobs need, so the file opens but
    // the message in it is cut short.
    write(std::vector<std::byte>(package.begin(), package.begin() + 40));
    const auto truncated = read_stored_blobs(path);
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().is<PackageError::Capnp>());
    // Removed before the last check on purpose: the missing file is the case being tested, and its
    // error must carry `ENOENT` as well as the text.
    std::filesystem::remove(path);
    EXPECT_EQ(read_stored_blobs(path).error(), PackageError(PackageError::Io{"No such file or directory", ENOENT}));
}

// A frame whose window is 2^29 bytes, past what the stream decoder takes:
// the compressor is not told the content's size, so it keeps the window.
ByteVector compress_with_huge_window(const ByteVector& content) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 29);
    ByteVector out(ZSTD_compressBound(content.size()) + 64);
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{content.data(), content.size(), 0};
    // Starting with `ZSTD_e_continue` is what hides the size. A first call with `ZSTD_e_end` would
    // tell zstd that this is all the input, and it would shrink the window to fit.
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    // The return value is what is still to be flushed, so 0 means that the frame is complete;
    // `output.pos` is its length only after that.
    while (ZSTD_compressStream2(context, &output, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

// A read that keeps no bytes hashes each payload as it decodes it, zstd ones
// in pieces, and checks segment ranges against the decoded sizes. read_bytes
// reads each case keeping the bytes too, on one thread and on four, and
// requires the same outcome, the same model but for the bytes, no bytes kept
// and each decoded size in the stored blobs. The legacy formats and the
// windows that the stream decoder refuses are decoded whole.
TEST(Blobs, AReadWithoutBytesComesToTheOutcomeOfAFullRead) {
    const ByteVector large = testing::pattern(std::size_t{1} << 20, 11);  // many pieces of the stream
    const ByteVector small = testing::pattern(3000, 12);
    // Damaged in the middle and not at an end, so the length and both ends of the frame stay as
    // they were.
    WireBlob corrupt = testing::zstd_blob(large);
    (*corrupt.stored)[corrupt.stored->size() / 2] ^= 0x5A;
    WireBlob longer = testing::zstd_blob(large);
    // 1,048,575 declared for 1,048,576 bytes: decoding in pieces must still enforce the declared
    // size as a limit.
    longer.uncompressed_size = large.size() - 1;
    WireBlob shorter = testing::zstd_blob(large);
    // One byte more than the content, which is allowed, so the decoded size and the declared size
    // differ in a case that succeeds.
    shorter.uncompressed_size = large.size() + 1;
    const auto with_frame = [&](test::Frame frame) {
        return WireBlob{.content = small, .codec = 1, .stored = ByteVector(frame.begin(), frame.end())};
    };
    WireBlob wrong_digest = testing::raw_blob(small);
    // Has the right length of 32, so it is the comparison with the computed digest that fails.
    wrong_digest.sha256 = ByteVector(32, 7);
    struct Case {
        const char* name;
        WireBlob last;
        std::uint64_t segment_end;  // of the range that the one segment takes from the last blob
        std::optional<PackageError> error;
    };
    const std::uint64_t end = large.size();
    // The two ends that are a byte too far, 1,048,577 for a blob of 1,048,576, appear once for
    // zstd and once for raw, because the decoded size has to be known for both even though no
    // bytes are kept. The cases built on `small` end at its 3000 bytes.
    const Case cases[] = {
        {"zstd, the segment ending at the blob's end", testing::zstd_blob(large), end, std::nullopt},
        {"zstd, the segment a byte past it", testing::zstd_blob(large), end + 1, invalid("invalid segment on tile 0")},
        {"raw, the segment a byte past it", testing::raw_blob(large), end + 1, invalid("invalid segment on tile 0")},
        {"zstd declared shorter than it decodes", longer, end, PackageError::Io{"Destination buffer is too small"}},
        {"zstd declared longer than it decodes", shorter, end, std::nullopt},
        {"a corrupt frame", corrupt, end, std::nullopt},  // its error is the decoder's, whichever it is
        {"a window past the stream decoder's limit",
         WireBlob{.content = large, .codec = 1, .stored = compress_with_huge_window(large)}, end, std::nullopt},
        {"a v0.4 frame", with_frame(test::legacy_raw_frame(test::LegacyFormat::V04, small, 1000)), 3000,
         std::nullopt},
        {"a v0.6 frame", with_frame(test::legacy_raw_frame(test::LegacyFormat::V06, small, 1000)), 3000,
         std::nullopt},
        {"a wrong digest", wrong_digest, 3000, invalid("blob digest mismatch")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageSpec spec = spec_of({testing::raw_blob(testing::pattern(100, 13)), c.last});
        // The segment takes the 1000 bytes that finish at `segment_end`. For 1,048,576 the offset
        // is 1,047,576 and the range ends exactly with the blob; one more on the end moves the
        // range a single byte outside. Index 1 is the case's own blob, behind a small raw one.
        spec.model.tiles[0].segments = {Segment{.address = TILE_MEMORY_BASE, .memory_size = 4096, .blob = 1,
                                                .blob_offset = c.segment_end - 1000, .file_size = 1000}};
        // Filled by the read through the pointer in the options. It is new for every case, so its
        // size and entries cannot come from an earlier one.
        std::vector<StoredBlob> stored;
        const auto app = testing::read_bytes(testing::build_package(spec),
                                             ReadOptions{.stored_blobs = &stored, .keep_blob_bytes = false});
        // Has to come before the test of `c.error`: this row has no expected error, which would
        // otherwise count as success. Only the kind is checked, as the text depends on the decoder
        // that meets the damage.
        if (std::string_view(c.name) == "a corrupt frame") {
            ASSERT_FALSE(app);
            EXPECT_TRUE(app.error().is<PackageError::Io>()) << app.error().diagnostic();
        } else if (c.error) {
            EXPECT_EQ(app, std::unexpected(*c.error)) << (app ? "read" : app.error().diagnostic());
        } else {
            ASSERT_TRUE(app) << app.error().diagnostic();
            ASSERT_EQ(stored.size(), 2U);
            // The size that was decoded, not the one declared: the case declared a byte too long
            // must report 1,048,576 and not 1,048,577.
            EXPECT_EQ(stored[1].decoded_size, c.last.content.size());
            EXPECT_EQ(app->blobs[1].digest, testing::digest_of(c.last.content));
            // Both vectors are empty although the digests were checked, so the digest and the
            // recorded size are all that is left of the content.
            EXPECT_TRUE(app->blobs[0].bytes.empty() && app->blobs[1].bytes.empty());
        }
    }
}

// Reads on four threads decode many blobs at once and still take them in
// package order: read_bytes compares every outcome with one thread's.
TEST(Blobs, ManyThreadsMeetTheFirstFailingBlobInPackageOrder) {
    // Builds a new list for each case, so one case's damage does not carry over. The sizes run
    // from 3000 to 3700 bytes in steps of 100, raw at even positions and zstd at odd ones, and the
    // contents differ, so the good list has no duplicates.
    const auto blobs = [](const std::function<void(std::vector<WireBlob>&)>& change) {
        std::vector<WireBlob> list;
        for (std::uint8_t i = 0; i < 8; ++i) {
            const ByteVector content = testing::pattern(std::size_t{3000} + std::size_t{i} * 100, static_cast<std::uint8_t>(20 + i));
            list.push_back(i % 2 == 0 ? testing::raw_blob(content) : testing::zstd_blob(content));
        }
        // Applied once the list is complete, so a change can refer to any position or copy one
        // blob over another.
        change(list);
        return list;
    };
    // The length is right and only the value is wrong, so this fails at the comparison, after the
    // payload has been read.
    const auto wrong_digest = [](WireBlob& blob) { blob.sha256 = ByteVector(32, 0); };
    const auto broken_frame = [](WireBlob& blob) {
        // Sets the codec too, so it would also work on a blob that was raw. The content is no
        // frame, and the decoder refuses it at its start.
        blob.codec = 1;
        blob.stored = blob.content;  // no zstd frame
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<WireBlob>&)> change;
        std::optional<PackageError> error;
        std::uint64_t budget = default_memory_budget();
    };
    // Where two blobs fail, the earlier one must win however the threads are scheduled. The
    // fourth's digest error hides the sixth's broken frame, although a broken frame is found
    // sooner than a wrong digest; the second's broken frame hides the seventh's digest. The codec
    // case has seven good blobs in front of the bad one. The eight contents come to 26,800 bytes,
    // so a budget of 9500 runs out partway.
    const Case cases[] = {
        {"all good", [](auto&) {}, std::nullopt},
        {"a wrong digest on the third", [&](auto& b) { wrong_digest(b[2]); }, invalid("blob digest mismatch")},
        {"a broken frame on the sixth behind a wrong digest on the fourth",
         [&](auto& b) { wrong_digest(b[3]); broken_frame(b[5]); }, invalid("blob digest mismatch")},
        {"a broken frame on the second ahead of a wrong digest on the seventh",
         [&](auto& b) { broken_frame(b[1]); wrong_digest(b[6]); }, PackageError::Io{"Unknown frame descriptor"}},
        {"the fifth repeats the second", [](auto& b) { b[4] = testing::raw_blob(b[1].content); },
         invalid("duplicate package blob digest")},
        {"codec 3 on the last", [](auto& b) { b[7].codec = 3; }, PackageError::SchemaEnum{3}},
        {"a budget that one of the blobs passes", [](auto&) {},
         PackageError::Io{"decoded blobs exceed the budget of 9500 bytes"}, 9500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = testing::build_package(spec_of(blobs(c.change)));
        const auto app = testing::read_bytes(bytes, ReadOptions{.memory_budget = c.budget, .threads = 4});
        if (c.error) {
            EXPECT_EQ(app, std::unexpected(*c.error)) << (app ? "read" : app.error().diagnostic());
        } else {
            ASSERT_TRUE(app) << app.error().diagnostic();
            EXPECT_EQ(app->blobs.size(), 8U);
        }
    }
}

}  // namespace
}  // namespace zel_package

namespace zel_package {
namespace {

// Bytes that a caller adds to a buffer are zero, as in any vector: whether it
// made the buffer itself or got it from a read, whose decoder skips the fill.
TEST(Bytes, NewBytesAreZeroInEveryBuffer) {
    { Bytes used(4096, 0xAB); }  // leaves a freed block of non-zero bytes to be reused
    // The left side gives only a size and the right side an explicit fill. If the first skipped
    // its zeroing, it could show the 0xAB bytes of the block just freed.
    EXPECT_EQ(Bytes(4096), Bytes(4096, 0));

    // One raw and one zstd blob, since both kinds of buffer come from the reader and may have been
    // sized without the fill.
    auto app = read_spec(spec_of({testing::raw_blob(ByteVector(100, 7)), testing::zstd_blob(ByteVector(100, 8))}));
    ASSERT_TRUE(app) << app.error().diagnostic();
    for (Blob& blob : app->blobs) {
        { Bytes used(8192, 0xAB); }
        // Grows each buffer from 100 to 8192 bytes, right after a block of that size full of 0xAB
        // was freed. Only the bytes from 100 on are new; the first 100 are the blob's content.
        blob.bytes.resize(8192);
        EXPECT_TRUE(std::all_of(blob.bytes.begin() + 100, blob.bytes.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

// Checked at compile time: code that takes a span of bytes can be given a `Bytes` directly,
// without a copy or a cast.
static_assert(std::ranges::contiguous_range<Bytes> && std::is_convertible_v<const Bytes&, std::span<const std::uint8_t>>);

// Buffers cross the size at which storage is mapped rather than taken from
// malloc, both ways, and keep their bytes.
TEST(Bytes, KeepTheirBytesAcrossTheMappedSize) {
    // 3 MiB. It has to stay above the size at which storage becomes mapped, or the test no longer
    // crosses it.
    constexpr std::size_t MAPPED = std::size_t{3} << 20;
    Bytes small(100, 1);
    // Growing moves the buffer to other storage: the 100 ones must come along, and the new bytes
    // take the given fill of 2. Indices 99 and `MAPPED - 1` below check one byte of each part.
    small.resize(MAPPED, 2);
    Bytes copy = small;
    EXPECT_EQ(copy, small);
    EXPECT_EQ(copy[99], 1);
    EXPECT_EQ(copy[MAPPED - 1], 2);
    // The way back. `resize` alone leaves the capacity as it was; `shrink_to_fit` makes the move
    // to small storage, and the test requires a capacity of exactly 4096.
    copy.resize(4096);
    copy.shrink_to_fit();
    EXPECT_EQ(copy.capacity(), 4096U);
    EXPECT_EQ(copy, Bytes(std::span(small.data(), 4096)));
    // Assigns a small buffer over a large one, so the target must let go of its mapped storage and
    // take over the other's.
    small = std::move(copy);
    EXPECT_EQ(small.size(), 4096U);
    small.clear();
    small.shrink_to_fit();
    // An empty buffer that was shrunk holds no storage at all.
    EXPECT_EQ(small.data(), nullptr);
    // `Bytes{0}` is one byte of value 0 and not a buffer of size 0; read as a size it would equal
    // the empty one, and this would fail.
    EXPECT_NE(small, Bytes{0});
    // A list's elements are not contiguous and these are ints, so the constructor has to convert
    // them one by one and cannot copy a block of memory.
    const std::list<int> numbers{1, 2, 3};
    EXPECT_EQ(Bytes(numbers.begin(), numbers.end()), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace zel_package
