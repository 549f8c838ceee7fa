// Model to JSON. Each record becomes an ordered object whose keys are its
// described fields in declared order; a blob's payload is written as its
// "size". The model itself is never one JSON value: it is written list
// element by list element. One record, or one field of it, can also be had
// on its own, in the same form, on one line.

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

template <DescribedRecord Record>
OrderedJson record_json(const Record& record);

template <class FieldType, class Member>
void add_field_json(OrderedJson& object, const FieldType& field, const Member& value) {
    const std::string key(field.name);
    if constexpr (FieldType::kind == FieldKind::Sha256) {
        object[key] = to_hex(value);
    } else if constexpr (FieldType::kind == FieldKind::Payload) {
        object["size"] = value.size();  // the bytes themselves go to files of their own
    } else if constexpr (FieldType::kind == FieldKind::Record) {
        object[key] = record_json(value);
    } else if constexpr (FieldType::kind == FieldKind::RecordList) {
        OrderedJson array = OrderedJson::array();
        for (const auto& element : value) {
            array.push_back(record_json(element));
        }
        object[key] = std::move(array);
    } else {
        object[key] = value;
    }
}

template <DescribedRecord Record>
OrderedJson record_json(const Record& record) {
    OrderedJson object = OrderedJson::object();
    for_each_field<Record>([&](const auto& field) { add_field_json(object, field, field.of(record)); });
    return object;
}

/// A blob as a read recorded it: its decoded size (the bytes may not have
/// been kept), then how it is stored.
OrderedJson stored_blob_json(const Blob& blob, const StoredBlob& stored) {
    OrderedJson json = record_json(blob);
    json["size"] = stored.decoded_size;
    json["codec"] = stored.codec == BlobCodec::Zstd ? "zstd" : "raw";
    json["stored_size"] = stored.stored_size;
    return json;
}

std::string scalar_text(const OrderedJson& value) { return value.dump(-1, ' ', false, STRING_ERRORS); }

// Any value on one line, members after ", " and keys before ": ".
std::string line_text(const OrderedJson& value) {
    if (!value.is_structured()) {
        return scalar_text(value);
    }
    const bool object = value.is_object();
    std::string text = object ? "{" : "[";
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) {
            text += ", ";
        }
        if (object) {
            text += json_string(it.key()) + ": ";
        }
        text += line_text(*it);
    }
    return text + (object ? "}" : "]");
}

bool is_flat(const OrderedJson& value) {
    for (const OrderedJson& member : value) {
        if (member.is_structured()) {
            return false;
        }
    }
    return true;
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

void print_line_start(JsonOutput& out, bool first, std::size_t indent) {
    out.write(first ? "\n" : ",\n");
    out.write(std::string(indent, ' '));
}

// An object or array whose members are all plain values goes on one line,
// any other one member per line.
void print_json(JsonOutput& out, const OrderedJson& value, std::size_t indent) {
    if (!value.is_structured()) {
        out.write(scalar_text(value));
        return;
    }
    if (is_flat(value)) {
        out.write(line_text(value));  // flat: each member a scalar
        return;
    }
    const bool object = value.is_object();
    out.write(object ? "{" : "[");
    for (auto it = value.begin(); it != value.end() && !out.failed(); ++it) {
        print_line_start(out, it == value.begin(), indent + 2);
        if (object) {
            out.write(scalar_text(it.key()) + ": ");
        }
        print_json(out, *it, indent + 2);
    }
    out.write("\n");
    out.write(std::string(indent, ' '));
    out.write(object ? "}" : "]");
}

void print_key(JsonOutput& out, bool first, std::string_view key) {
    print_line_start(out, first, 2);
    out.write(scalar_text(OrderedJson(key)) + ": ");
}

// `"key": [` and then each element as it is converted.
template <class Record>
void print_list(JsonOutput& out, const ModelVector<Record>& records, const std::vector<StoredBlob>* stored_blobs) {
    if (records.empty()) {
        out.write("[]");
        return;
    }
    out.write("[");
    for (std::size_t i = 0; i < records.size() && !out.failed(); ++i) {
        print_line_start(out, i == 0, 4);
        if constexpr (std::is_same_v<Record, Blob>) {
            if (stored_blobs != nullptr && i < stored_blobs->size()) {
                print_json(out, stored_blob_json(records[i], (*stored_blobs)[i]), 4);
                continue;
            }
        }
        print_json(out, record_json(records[i]), 4);
    }
    out.write("\n  ]");
}

}  // namespace

std::string json_string(std::string_view text) { return scalar_text(OrderedJson(text)); }

void write_model_json(const Application& app, const std::function<bool(std::string_view)>& write,
                      const std::vector<StoredBlob>* stored_blobs) {
    JsonOutput out(write);
    out.write("{");
    bool first = true;
    for_each_field<Application>([&](const auto& field) {
        using FieldType = std::remove_cvref_t<decltype(field)>;
        print_key(out, first, field.name);
        first = false;
        if constexpr (FieldType::kind == FieldKind::RecordList) {
            print_list(out, field.of(app), stored_blobs);
        } else if constexpr (FieldType::kind == FieldKind::Record) {
            print_json(out, record_json(field.of(app)), 2);
        } else {
            print_json(out, OrderedJson(field.of(app)), 2);
        }
    });
    out.write("\n}\n");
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
    return line_text(record_json(record));
}

std::string record_json_line(const Blob& blob, const StoredBlob& stored) {
    return line_text(stored_blob_json(blob, stored));
}

template <class Record>
std::string field_json_line(const Record& record, std::string_view name) {
    std::string text;
    for_each_field<Record>([&](const auto& field) {
        if (field.name == name) {
            OrderedJson object = OrderedJson::object();
            add_field_json(object, field, field.of(record));
            text = line_text(object.front());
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
