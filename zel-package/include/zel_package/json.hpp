#pragma once
// The JSON form of the model, as `zelpkg json` prints it and `zelpkg pack`
// reads it: one object per record, keys named and ordered as the record's
// fields; 64-bit values are exact JSON integers. A blob is
// {"digest": hex, "size": n}, followed by "codec" ("raw" or "zstd") and
// "stored_size" where the package it was read from is known; in a model to be
// packed it may instead or also name a file of its bytes with "file", and
// "stored_size" is not checked (it depends on the zstd level).

#include "zel_package/cxx23.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_package/model.hpp"
#include "zel_package/stored_blob.hpp"

namespace zel_package {

/// Where `model_from_json` finds the bytes of blobs.
struct BlobFiles {
    std::filesystem::path model_directory;  ///< base of a relative "file"
    std::filesystem::path blob_directory;   ///< holds files named by digest
};

/// A fault in a JSON model: the JSON path of the value and what is wrong with it.
struct JsonError {
    std::string message;
};

/// Reads a model from JSON text, every field required, no unknown field, and
/// each blob's bytes from its file. The first fault ends the read.
/// When `blob_codecs` is given, it receives each blob's "codec", if named.
[[nodiscard]] std::expected<Application, JsonError> model_from_json(
    std::string_view text, const BlobFiles& files, std::vector<std::optional<BlobCodec>>* blob_codecs = nullptr);

/// Reads the JSON model in the file at `path`; blob files are found relative
/// to the model's directory, or by digest in `blob_directory` (by default the
/// model's directory). A fault in the document is named after the file:
/// `PATH: tiles[3].address: ...`.
[[nodiscard]] std::expected<Application, JsonError> read_model_json(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& blob_directory = std::nullopt);

/// Writes the model as JSON to `write`, field by field, so that a package of
/// a hundred thousand tiles needs the memory of one number at a time; stops
/// early once `write` returns false. A failed allocation is thrown as
/// std::bad_alloc, with no document left to release.
/// With `stored_blobs` (from ReadOptions::stored_blobs), each blob also
/// records its "codec" and "stored_size".
void write_model_json(const Application& app, const std::function<bool(std::string_view)>& write,
                      const std::vector<StoredBlob>* stored_blobs = nullptr);

/// One record in the form that `write_model_json` gives it inside the model,
/// on one line; defined for every record of the model.
template <class Record>
[[nodiscard]] std::string record_json_line(const Record& record);

/// A blob with the storage that a read recorded for it, as `write_model_json`
/// writes it with `stored_blobs`: "size" is then the decoded size, whether or
/// not the read kept the bytes.
[[nodiscard]] std::string record_json_line(const Blob& blob, const StoredBlob& stored);

/// The JSON value of the field of `record` named `field`, as in the record's
/// form, on one line; empty for a name the record does not describe.
template <class Record>
[[nodiscard]] std::string field_json_line(const Record& record, std::string_view field);

/// `text` as a JSON string, quotes included, written as every JSON text of
/// this project writes one: UTF-8 kept, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string json_string(std::string_view text);

/// The whole JSON form of the model.
[[nodiscard]] std::string model_to_json(const Application& app);

}  // namespace zel_package
