#pragma once
// The JSON form of the model: one object per record, keys named and ordered
// as the record's fields; 64-bit values are exact JSON integers. A blob is
// {"digest": hex, "size": n}; in a model for `pack` it may instead or also
// name a file of its bytes with "file".

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "tool.hpp"

namespace zelpkg {

using OrderedJson = nlohmann::ordered_json;

[[nodiscard]] OrderedJson to_json(const zel_package::Blob& blob);
[[nodiscard]] OrderedJson to_json(const zel_package::Segment& segment);
[[nodiscard]] OrderedJson to_json(const zel_package::RegionSlice& slice);
[[nodiscard]] OrderedJson to_json(const zel_package::HostPage& page);
[[nodiscard]] OrderedJson to_json(const zel_package::HostSlice& slice);
[[nodiscard]] OrderedJson to_json(const zel_package::HostCall& call);
[[nodiscard]] OrderedJson to_json(const zel_package::TileImage& tile);
[[nodiscard]] OrderedJson to_json(const zel_package::Binding& binding);
[[nodiscard]] OrderedJson to_json(const zel_package::HostExchange& exchange);
[[nodiscard]] OrderedJson to_json(const zel_package::EntryPoint& entry);
[[nodiscard]] OrderedJson to_json(const zel_package::DeviceConfigWrite& write);

/// Prints `value` at nesting `indent`: an object or array whose members are
/// all plain values on one line, any other one member per line.
void print_json(Output& out, const OrderedJson& value, std::size_t indent);

/// Streams the whole model, one list element at a time.
void print_model(Output& out, const zel_package::Application& app);

/// Where pack looks for the bytes of blobs.
struct BlobFiles {
    std::filesystem::path model_directory;  ///< base of a relative "file"
    std::filesystem::path blob_directory;   ///< holds files named by digest
};

/// Reads a model from JSON text. The error names the JSON path of the fault.
[[nodiscard]] Result<zel_package::Application> parse_model(std::string_view text, const BlobFiles& files);

}  // namespace zelpkg
