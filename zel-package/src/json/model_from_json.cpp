// JSON to model, for packing. Every described field is required and no other
// is allowed, except a number whose 0 means none (one that the build digest
// takes behind a tag, such as an entry point's external_syncs: fields added to
// the format after its first version are all of this kind), which a model may
// leave out for 0, and in a blob entry, where "digest", "size", "codec",
// "stored_size" and "file" are each optional. The first fault found ends the read, named by its JSON path
// (`tiles[3].segments[0].address`). Blob files are read only once the whole
// model is known to be well-formed.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "support/files.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"
#include "zel_package/writer.hpp"

namespace zel_package {
namespace {

template <class T>
using Result = std::expected<T, JsonError>;

using Json = nlohmann::json;

/// A place in the document: a chain of keys and indices up to the root,
/// turned into text only for an error.
class JsonPath {
public:
    JsonPath() = default;
    JsonPath(const JsonPath& parent, std::string_view key) : parent_(&parent), key_(key) {}
    JsonPath(const JsonPath& parent, std::size_t index) : parent_(&parent), index_(index), is_index_(true) {}

    [[nodiscard]] std::string text() const {
        if (parent_ == nullptr) {
            return {};
        }
        std::string prefix = parent_->text();
        if (is_index_) {
            return fmt::format("{}[{}]", prefix, index_);
        }
        return prefix.empty() ? std::string(key_) : fmt::format("{}.{}", prefix, key_);
    }

private:
    const JsonPath* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool is_index_ = false;
};

std::unexpected<JsonError> fault(const JsonPath& path, std::string_view problem) {
    const std::string where = path.text();
    return std::unexpected(JsonError{fmt::format("{}: {}", where.empty() ? "model" : where, problem)});
}

std::string expected_text(std::string_view wanted, const Json& found) {
    if (found.is_number()) {
        return fmt::format("expected {}, found {}", wanted, found.dump());
    }
    return fmt::format("expected {}, found {}", wanted, found.type_name());
}

/// A blob as the model describes it; the bytes come from a file.
struct BlobEntry {
    std::optional<std::string> digest;
    std::optional<std::uint64_t> size;
    std::optional<std::string> codec;
    std::optional<std::uint64_t> stored_size;  ///< as the source package stored it; not checked
    std::optional<std::string> file;
};

// Every reader of a value, declared before the templates that call them.
Result<void> read_value(const Json& value, const JsonPath& path, std::uint32_t& out);
Result<void> read_value(const Json& value, const JsonPath& path, std::uint64_t& out);
Result<void> read_value(const Json& value, const JsonPath& path, std::string& out);
Result<void> read_value(const Json& value, const JsonPath& path, BlobEntry& out);
template <DescribedRecord Record>
Result<void> read_value(const Json& value, const JsonPath& path, Record& out);

template <class T, class Allocator>
Result<void> read_value(const Json& value, const JsonPath& path, std::vector<T, Allocator>& out) {
    if (!value.is_array()) {
        return fault(path, expected_text("an array", value));
    }
    out.resize(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto read = read_value(value[i], JsonPath(path, i), out[i]); !read) {
            return read;
        }
    }
    return {};
}

/// Reads the fields of one object in turn. The first fault is kept and the
/// fields after it are skipped, so that `finish` reports exactly one.
class RecordReader {
public:
    RecordReader(const Json& value, const JsonPath& path) : value_(value), path_(path) {
        if (!value.is_object()) {
            error_ = fault(path, expected_text("an object", value)).error();
        }
    }

    template <class T>
    void field(std::string_view key, T& out) {
        read(key, out, false);
    }

    /// A field that keeps the value it has (its none) when the object lacks it.
    template <class T>
    void field_or_none(std::string_view key, T& out) {
        read(key, out, true);
    }

    template <class T>
    void optional_field(std::string_view key, std::optional<T>& out) {
        T value{};
        if (read(key, value, true)) {
            out = std::move(value);
        }
    }

    /// The first fault, or an unknown field.
    [[nodiscard]] Result<void> finish() const {
        if (error_) {
            return std::unexpected(*error_);
        }
        for (auto it = value_.begin(); it != value_.end(); ++it) {
            if (std::find(known_.begin(), known_.end(), it.key()) == known_.end()) {
                return fault(JsonPath(path_, it.key()), "unknown field");
            }
        }
        return {};
    }

private:
    // True when the field was present and read.
    template <class T>
    bool read(std::string_view key, T& out, bool optional) {
        if (error_) {
            return false;
        }
        known_.push_back(key);
        const JsonPath member(path_, key);
        const auto found = value_.find(key);
        if (found == value_.end()) {
            if (!optional) {
                error_ = fault(member, "missing field").error();
            }
            return false;
        }
        if (auto value = read_value(*found, member, out); !value) {
            error_ = std::move(value.error());
            return false;
        }
        return true;
    }

    const Json& value_;
    const JsonPath& path_;
    std::vector<std::string_view> known_;
    std::optional<JsonError> error_;
};

Result<std::uint64_t> read_unsigned(const Json& value, const JsonPath& path, std::uint64_t max, std::string_view what) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) {
            return fault(path, fmt::format("{} is out of range for {}", number, what));
        }
        return number;
    }
    if (value.is_number_integer()) {  // only negative numbers are not unsigned
        return fault(path, fmt::format("{} is out of range for {}", value.get<std::int64_t>(), what));
    }
    // The parser keeps an integer beyond 64 bits as a floating-point number.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        const bool beyond = number >= 0x1p64 || number > static_cast<double>(max);  // double(2^64 - 1) is 2^64
        if (std::isfinite(number) && std::floor(number) == number && beyond) {
            return fault(path, fmt::format("{} is out of range for {}", value.dump(), what));
        }
    }
    return fault(path, expected_text(what, value));
}

Result<void> read_value(const Json& value, const JsonPath& path, std::uint32_t& out) {
    auto number = read_unsigned(value, path, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer");
    if (!number) {
        return std::unexpected(std::move(number.error()));
    }
    out = static_cast<std::uint32_t>(*number);
    return {};
}

Result<void> read_value(const Json& value, const JsonPath& path, std::uint64_t& out) {
    auto number = read_unsigned(value, path, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
    if (!number) {
        return std::unexpected(std::move(number.error()));
    }
    out = *number;
    return {};
}

Result<void> read_value(const Json& value, const JsonPath& path, std::string& out) {
    if (!value.is_string()) {
        return fault(path, expected_text("a string", value));
    }
    out = value.get<std::string>();
    return {};
}

Result<void> read_value(const Json& value, const JsonPath& path, BlobEntry& out) {
    RecordReader record(value, path);
    record.optional_field("digest", out.digest);
    record.optional_field("size", out.size);
    record.optional_field("codec", out.codec);
    record.optional_field("stored_size", out.stored_size);
    record.optional_field("file", out.file);
    if (auto finished = record.finish(); !finished) {
        return finished;
    }
    if (out.codec && *out.codec != "raw" && *out.codec != "zstd") {
        return fault(JsonPath(path, "codec"),
                     fmt::format("expected \"raw\" or \"zstd\", found {}", Json(*out.codec).dump()));
    }
    return {};
}

// A described field as its kind is read. An index is 32 bits in a package.
template <class FieldType, class Record>
void read_field(RecordReader& record, const FieldType& field, Record& out) {
    if constexpr (FieldType::kind == FieldKind::Index) {
        std::uint32_t index = 0;
        record.field(field.name, index);
        field.of(out) = index;
    } else if constexpr (FieldType::kind == FieldKind::U32) {
        if (field.digest_tag.empty()) {
            record.field(field.name, field.of(out));
        } else {
            record.field_or_none(field.name, field.of(out));
        }
    } else {
        record.field(field.name, field.of(out));
    }
}

template <DescribedRecord Record>
Result<void> read_value(const Json& value, const JsonPath& path, Record& out) {
    RecordReader record(value, path);
    for_each_field<Record>([&](const auto& field) { read_field(record, field, out); });
    return record.finish();
}

// A blob's bytes from its file: named by "file" relative to the model, or by
// its digest in the blob directory. The digest and size, when given, must
// be those of the file.
Result<Blob> load_blob(const BlobEntry& entry, const JsonPath& path, const BlobFiles& files) {
    if (!entry.file && !entry.digest) {
        return fault(path, "a blob needs a \"digest\" or a \"file\"");
    }
    if (entry.file && entry.file->find('\0') != std::string::npos) {
        return fault(JsonPath(path, "file"), "a file name cannot hold a NUL character");
    }
    std::optional<Digest> expected;
    if (entry.digest) {
        expected = digest_from_hex(*entry.digest);
        if (!expected) {
            return fault(JsonPath(path, "digest"), "expected 64 hexadecimal digits");
        }
    }
    const std::filesystem::path file =
        entry.file ? files.model_directory / *entry.file : files.blob_directory / to_hex(*expected);
    auto bytes = detail::read_whole_file(file);
    if (!bytes) {
        return fault(path, bytes.error());
    }
    auto made = make_blob(std::move(*bytes));
    if (!made) {
        return fault(path, made.error().diagnostic());
    }
    Blob blob = std::move(*made);
    if (expected && blob.digest != *expected) {
        return fault(JsonPath(path, "digest"), fmt::format("the blob file {} has digest {}", escaped(file.string()), to_hex(blob.digest)));
    }
    if (entry.size && *entry.size != blob.bytes.size()) {
        return fault(JsonPath(path, "size"), fmt::format("the blob file {} holds {} bytes", escaped(file.string()), blob.bytes.size()));
    }
    return blob;
}

Result<Application> read_application(const Json& root, const BlobFiles& files,
                                     std::vector<std::optional<BlobCodec>>* blob_codecs) {
    const JsonPath path;
    RecordReader record(root, path);
    Application app;
    std::vector<BlobEntry> blob_entries;  // the bytes are loaded once the whole model has been read
    for_each_field<Application>([&](const auto& field) {
        if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(field)>::member_type, ModelVector<Blob>>) {
            record.field(field.name, blob_entries);
        } else {
            read_field(record, field, app);
        }
    });
    if (auto read = record.finish(); !read) {
        return std::unexpected(std::move(read.error()));
    }
    const JsonPath blobs(path, "blobs");
    app.blobs.reserve(blob_entries.size());
    for (std::size_t i = 0; i < blob_entries.size(); ++i) {
        auto blob = load_blob(blob_entries[i], JsonPath(blobs, i), files);
        if (!blob) {
            return std::unexpected(std::move(blob.error()));
        }
        app.blobs.push_back(std::move(*blob));
    }
    if (blob_codecs != nullptr) {
        blob_codecs->clear();
        for (const BlobEntry& entry : blob_entries) {
            std::optional<BlobCodec> codec;
            if (entry.codec) {
                codec = *entry.codec == "zstd" ? BlobCodec::Zstd : BlobCodec::Raw;
            }
            blob_codecs->push_back(codec);
        }
    }
    return app;
}

/// Builds the document from the parser's events, as the parser's own builder
/// does, and stops at a key that the object being read already has: the
/// parser itself keeps the last of repeated keys without a word.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
public:
    /// Builds into `root`, with `open` as the stack of the values being read,
    /// which is left as long as the document is deep (see dismantle).
    DocumentBuilder(Json& root, std::vector<Json*>& open) : root_(root), open_(open) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t /*size*/) override {
        open_.push_back(place(Json::value_t::object));
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& key) override {
        keys_.back() = key;
        if (open_.back()->contains(key)) {
            error_ = fmt::format("{}: duplicate key", path());
            return false;
        }
        member_ = &(*open_.back())[key];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*size*/) override {
        open_.push_back(place(Json::value_t::array));
        keys_.emplace_back();
        return true;
    }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) override {
        // The parser's text without its exception tag: "parse error at line 3, column 1: ...".
        std::string_view text = error.what();
        if (const auto tag_end = text.find("] "); text.starts_with("[json.exception") && tag_end != text.npos) {
            text.remove_prefix(tag_end + 2);
        }
        error_ = std::string(text);
        return false;
    }

    /// Why parsing stopped.
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
    template <class Value>
    bool add(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }

    // Puts a new value where the document expects the next one.
    template <class Value>
    Json* place(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        if (open_.back()->is_array()) {
            open_.back()->emplace_back(std::forward<Value>(value));
            return &open_.back()->back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    bool close() {
        open_.pop_back();
        keys_.pop_back();
        return true;
    }

    // The path of the key just read; an array's element being read is its last.
    [[nodiscard]] std::string path() const {
        std::string text;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            if (open_[i]->is_array()) {
                fmt::format_to(std::back_inserter(text), "[{}]", open_[i]->size() - 1);
            } else {
                text += text.empty() ? keys_[i] : "." + keys_[i];
            }
        }
        return text;
    }

    Json& root_;
    std::vector<Json*>& open_;
    std::vector<std::string> keys_;  // the key being read in each open object
    Json* member_ = nullptr;
    std::string error_;
};

/// Empties the document from its leaves up, without allocating: a document
/// destroys itself through a stack that it allocates, and a destructor that
/// fails to allocate ends the process, as it would where the document is
/// released because an allocation failed. `stack` had as many elements as the
/// document is deep (no container holds a value before it is open, and the
/// builder keeps each open one on its stack), so its capacity is the stack
/// needed here.
void dismantle(Json& root, std::vector<Json*>& stack) noexcept {
    stack.clear();
    if (root.is_structured() && !root.empty()) {
        stack.push_back(&root);
    }
    while (!stack.empty()) {
        Json& open = *stack.back();
        if (open.empty()) {
            stack.pop_back();
            continue;
        }
        const auto last = std::prev(open.end());
        if (last->is_structured() && !last->empty()) {
            stack.push_back(&*last);  // within the capacity: one level deeper than `open`
        } else {
            open.erase(last);  // a plain value or an empty one, whose destruction allocates nothing
        }
    }
    root = nullptr;
}

}  // namespace

std::expected<Application, JsonError> model_from_json(std::string_view text, const BlobFiles& files,
                                                     std::vector<std::optional<BlobCodec>>* blob_codecs) {
    Json document;
    std::vector<Json*> open;
    // Declared after the document and its builder's stack, so that it runs
    // before either is destroyed, however this returns.
    struct Dismantled {
        Json& document;
        std::vector<Json*>& stack;
        ~Dismantled() { dismantle(document, stack); }
    } dismantled{document, open};
    DocumentBuilder builder(document, open);
    if (!Json::sax_parse(text, &builder)) {
        return std::unexpected(JsonError{builder.error()});
    }
    return read_application(document, files, blob_codecs);
}

std::expected<Application, JsonError> read_model_json(const std::filesystem::path& path,
                                                      const std::optional<std::filesystem::path>& blob_directory) {
    auto bytes = detail::read_whole_file(path);
    if (!bytes) {
        return std::unexpected(JsonError{std::move(bytes.error())});
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const std::filesystem::path model_directory = path.parent_path();  // empty: the current directory
    auto app = model_from_json(text, BlobFiles{model_directory, blob_directory.value_or(model_directory)});
    if (!app) {
        return std::unexpected(JsonError{fmt::format("{}: {}", escaped(path.string()), app.error().message)});
    }
    return app;
}

}  // namespace zel_package
