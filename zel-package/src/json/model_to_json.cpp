// Model to JSON. Each record becomes an ordered object whose keys are its
// described fields in declared order; a blob's payload is written as its
// "size". Nothing is built as a JSON value but a single number or string:
// records and lists are written member by member as they are visited, so
// that writing a model needs no memory that grows with it, and a failed
// allocation leaves no document behind whose destruction would allocate in
// turn. One record, or one field of it, can also be had on its own, in the
// same form, on one line.
//
// The layout: an object or array whose members are all plain values (numbers
// and strings) goes on one line, any other one member per line, indented by
// two spaces for each level; an empty array is `[]`.

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

#include "zel_package/fields.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace zel_package {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr auto STRING_ERRORS = OrderedJson::error_handler_t::replace;

// A number or a string as JSON text. A scalar holds no members, so neither
// making nor destroying it allocates beyond the value itself.
template <class Scalar>
std::string scalar_text(const Scalar& value) {
    return OrderedJson(value).dump(-1, ' ', false, STRING_ERRORS);
}

// The writer's sink, remembering once it has refused more.
class JsonOutput {
public:
    explicit JsonOutput(const std::function<bool(std::string_view)>& write) : write_(write) {}
    void write(std::string_view text) {
        if (!failed_ && !text.empty()) {
            failed_ = !write_(text);
        }
    }
    [[nodiscard]] bool failed() const noexcept { return failed_; }

private:
    const std::function<bool(std::string_view)>& write_;
    bool failed_ = false;
};

// Where a value is written: on one line, or one member per line with its
// closing bracket at `indent`.
struct Layout {
    bool one_line = true;
    std::size_t indent = 0;
};

void print_line_start(JsonOutput& out, bool first, std::size_t indent) {
    out.write(first ? "\n" : ",\n");
    out.write(std::string(indent, ' '));
}

// Starts the next member of an object or array whose members go at `inner`.
void print_member_start(JsonOutput& out, bool first, Layout inner) {
    if (inner.one_line) {
        out.write(first ? "" : ", ");
    } else {
        print_line_start(out, first, inner.indent);
    }
}

void print_close(JsonOutput& out, bool one_line, Layout layout, std::string_view bracket) {
    if (!one_line) {
        out.write("\n");
        out.write(std::string(layout.indent, ' '));
    }
    out.write(bracket);
}

template <class FieldType>
constexpr bool is_plain_field = FieldType::kind != FieldKind::Record && FieldType::kind != FieldKind::RecordList &&
                                FieldType::kind != FieldKind::U32List;

// A record whose fields are all plain values, which therefore goes on one line.
template <DescribedRecord Record>
constexpr bool is_flat_record = std::apply(
    [](const auto&... field) { return (is_plain_field<std::remove_cvref_t<decltype(field)>> && ...); },
    Description<Record>::fields);

// An array of `count` elements, `print_element(i, layout)` writing each; a
// non-empty one whose elements are not plain goes one element per line.
template <class PrintElement>
void print_array(JsonOutput& out, std::size_t count, bool plain_elements, Layout layout,
                 const PrintElement& print_element) {
    if (count == 0) {
        out.write("[]");
        return;
    }
    const bool one_line = layout.one_line || plain_elements;
    const Layout inner{one_line, layout.indent + 2};
    out.write("[");
    for (std::size_t i = 0; i < count && !out.failed(); ++i) {
        print_member_start(out, i == 0, inner);
        print_element(i, inner);
    }
    print_close(out, one_line, layout, "]");
}

// An object whose members `members(member)` names in order, calling
// `member(key, print_value)` for each, where `print_value(layout)` writes it.
template <class Members>
void print_object(JsonOutput& out, bool flat, Layout layout, const Members& members) {
    const bool one_line = layout.one_line || flat;
    const Layout inner{one_line, layout.indent + 2};
    out.write("{");
    bool first = true;
    members([&](std::string_view key, const auto& print_value) {
        print_member_start(out, first, inner);
        first = false;
        out.write(scalar_text(key) + ": ");
        print_value(inner);
    });
    print_close(out, one_line, layout, "}");
}

template <DescribedRecord Record>
void print_record(JsonOutput& out, const Record& record, Layout layout);

template <class FieldType, class Member>
void print_field_value(JsonOutput& out, const FieldType& /*field*/, const Member& value, Layout layout) {
    if constexpr (FieldType::kind == FieldKind::Sha256) {
        out.write(scalar_text(to_hex(value)));
    } else if constexpr (FieldType::kind == FieldKind::Payload) {
        out.write(scalar_text(value.size()));  // the bytes themselves go to files of their own
    } else if constexpr (FieldType::kind == FieldKind::Record) {
        print_record(out, value, layout);
    } else if constexpr (FieldType::kind == FieldKind::RecordList) {
        using Element = std::remove_cvref_t<decltype(value[0])>;
        print_array(out, value.size(), false, layout,
                    [&](std::size_t i, Layout inner) { print_record<Element>(out, value[i], inner); });
    } else if constexpr (FieldType::kind == FieldKind::U32List) {
        print_array(out, value.size(), true, layout,
                    [&](std::size_t i, Layout /*inner*/) { out.write(scalar_text(value[i])); });
    } else {
        out.write(scalar_text(value));
    }
}

// The key of a field in its record's object: a payload is written as its size.
template <class FieldType>
std::string_view field_key(const FieldType& field) {
    return FieldType::kind == FieldKind::Payload ? std::string_view("size") : field.name;
}

template <DescribedRecord Record>
void print_record(JsonOutput& out, const Record& record, Layout layout) {
    print_object(out, is_flat_record<Record>, layout, [&](const auto& member) {
        for_each_field<Record>([&](const auto& field) {
            member(field_key(field),
                   [&](Layout inner) { print_field_value(out, field, field.of(record), inner); });
        });
    });
}

/// A blob as a read recorded it: its decoded size (the bytes may not have
/// been kept), then how it is stored.
void print_stored_blob(JsonOutput& out, const Blob& blob, const StoredBlob& stored, Layout layout) {
    static_assert(is_flat_record<Blob>);
    print_object(out, true, layout, [&](const auto& member) {
        for_each_field<Blob>([&](const auto& field) {
            using FieldType = std::remove_cvref_t<decltype(field)>;
            member(field_key(field), [&](Layout inner) {
                if constexpr (FieldType::kind == FieldKind::Payload) {
                    out.write(scalar_text(stored.decoded_size));
                } else {
                    print_field_value(out, field, field.of(blob), inner);
                }
            });
        });
        member("codec", [&](Layout /*inner*/) {
            out.write(scalar_text(stored.codec == BlobCodec::Zstd ? "zstd" : "raw"));
        });
        member("stored_size", [&](Layout /*inner*/) { out.write(scalar_text(stored.stored_size)); });
    });
}

// Writes with `print` into a string.
template <class Print>
std::string printed(const Print& print) {
    std::string text;
    const std::function<bool(std::string_view)> append = [&](std::string_view piece) {
        text += piece;
        return true;
    };
    JsonOutput out(append);
    print(out);
    return text;
}

}  // namespace

std::string json_string(std::string_view text) { return scalar_text(OrderedJson(text)); }

void write_model_json(const Application& app, const std::function<bool(std::string_view)>& write,
                      const std::vector<StoredBlob>* stored_blobs) {
    JsonOutput out(write);
    print_object(out, false, Layout{false, 0}, [&](const auto& member) {
        for_each_field<Application>([&](const auto& field) {
            using FieldType = std::remove_cvref_t<decltype(field)>;
            member(field.name, [&](Layout inner) {
                if constexpr (std::is_same_v<typename FieldType::member_type, ModelVector<Blob>>) {
                    const ModelVector<Blob>& blobs = field.of(app);
                    print_array(out, blobs.size(), false, inner, [&](std::size_t i, Layout element) {
                        if (stored_blobs != nullptr && i < stored_blobs->size()) {
                            print_stored_blob(out, blobs[i], (*stored_blobs)[i], element);
                        } else {
                            print_record(out, blobs[i], element);
                        }
                    });
                } else {
                    print_field_value(out, field, field.of(app), inner);
                }
            });
        });
    });
    out.write("\n");
}

std::string model_to_json(const Application& app) {
    std::string text;
    write_model_json(app, [&](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

template <class Record>
std::string record_json_line(const Record& record) {
    return printed([&](JsonOutput& out) { print_record(out, record, Layout{}); });
}

std::string record_json_line(const Blob& blob, const StoredBlob& stored) {
    return printed([&](JsonOutput& out) { print_stored_blob(out, blob, stored, Layout{}); });
}

template <class Record>
std::string field_json_line(const Record& record, std::string_view name) {
    std::string text;
    for_each_field<Record>([&](const auto& field) {
        if (field.name == name) {
            text = printed([&](JsonOutput& out) { print_field_value(out, field, field.of(record), Layout{}); });
        }
    });
    return text;
}

// Every record of the model, so that the forms above link wherever they are used.
#define ZEL_RECORD_JSON(Record)                                         \
    template std::string record_json_line<Record>(const Record& record); \
    template std::string field_json_line<Record>(const Record& record, std::string_view name);
ZEL_RECORD_JSON(Blob)
ZEL_RECORD_JSON(Segment)
ZEL_RECORD_JSON(TileImage)
ZEL_RECORD_JSON(RegionSlice)
ZEL_RECORD_JSON(Binding)
ZEL_RECORD_JSON(HostPage)
ZEL_RECORD_JSON(HostSlice)
ZEL_RECORD_JSON(HostCall)
ZEL_RECORD_JSON(HostExchange)
ZEL_RECORD_JSON(EntryPoint)
ZEL_RECORD_JSON(DeviceConfigWrite)
ZEL_RECORD_JSON(Application)
#undef ZEL_RECORD_JSON

}  // namespace zel_package
