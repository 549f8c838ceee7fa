// Model to JSON. Records become ordered objects; the model itself is never
// one JSON value: print_model writes it list element by list element, so a
// package of a hundred thousand tiles needs the memory of one tile at a time.

#include <string>

#include "model_json.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

// Invalid UTF-8 in a name is written as the replacement character; the library's default handler
// would throw while dumping.
constexpr auto STRING_ERRORS = OrderedJson::error_handler_t::replace;

template <class Record>
OrderedJson to_json_array(const std::vector<Record>& records) {
    // Starts as an explicit array so that an empty list is written as [] and not as null.
    OrderedJson array = OrderedJson::array();
    for (const Record& record : records) {
        array.push_back(to_json(record));
    }
    return array;
}

std::string scalar_text(const OrderedJson& value) { return value.dump(-1, ' ', false, STRING_ERRORS); }

// True when no member is itself an array or object, which includes an empty value. An empty array
// as a member still counts as structured, so its parent is not flat.
bool is_flat(const OrderedJson& value) {
    for (const OrderedJson& member : value) {
        if (member.is_structured()) {
            return false;
        }
    }
    return true;
}

// Builds the line by hand because a compact dump puts no space after commas and colons. A host
// page comes out as {"index": 0, "size": 64}. The caller must have checked `is_flat`.
std::string flat_text(const OrderedJson& value) {
    const bool object = value.is_object();
    std::string text = object ? "{" : "[";
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) {
            text += ", ";
        }
        // An iterator has a key only in an object; asking for one in an array throws.
        if (object) {
            text += scalar_text(it.key()) + ": ";
        }
        text += scalar_text(*it);
    }
    return text + (object ? "}" : "]");
}

// The comma goes before each later item instead of after each item, so a list can stop at any
// element without a trailing comma.
void print_line_start(Output& out, bool first, std::size_t indent) {
    out.write(first ? "\n" : ",\n");
    out.write(std::string(indent, ' '));
}

// Prints `"key": [` after the member before it, then each element as it is converted.
template <class Record>
void print_list_member(Output& out, std::string_view key, const std::vector<Record>& records) {
    // Passing false always writes a comma first, so some member must already have been printed in
    // the enclosing object.
    print_line_start(out, false, 2);
    out.print("{}: ", scalar_text(OrderedJson(key)));
    // Without this case an empty list would spread its brackets over two lines.
    if (records.empty()) {
        out.write("[]");
        return;
    }
    out.write("[");
    // Stops converting once the output has failed, so a broken pipe does not cost a walk through
    // the remaining records.
    for (std::size_t i = 0; i < records.size() && !out.failed(); ++i) {
        print_line_start(out, i == 0, 4);
        // The converted record is a temporary that is freed before the next one is made, which
        // keeps memory use to one element.
        print_json(out, to_json(records[i]), 4);
    }
    out.write("\n  ]");
}

// For a member that is one record and not a list: the value is converted whole before it is
// printed.
void print_value_member(Output& out, std::string_view key, const OrderedJson& value) {
    print_line_start(out, false, 2);
    out.print("{}: ", scalar_text(OrderedJson(key)));
    print_json(out, value, 2);
}

}  // namespace

// Nested pairs that each begin with a string make the library build an object, and the ordered
// type keeps them as listed. The order here is therefore the order in the output.
OrderedJson to_json(const Segment& segment) {
    return OrderedJson{{"address", segment.address},         {"memory_size", segment.memory_size},
                       {"blob", segment.blob},               {"blob_offset", segment.blob_offset},
                       {"file_size", segment.file_size},     {"flags", segment.flags}};
}

OrderedJson to_json(const RegionSlice& slice) {
    return OrderedJson{{"tile", slice.tile},
                       {"tile_address", slice.tile_address},
                       {"file_offset", slice.file_offset},
                       {"size", slice.size}};
}

OrderedJson to_json(const HostPage& page) { return OrderedJson{{"index", page.index}, {"size", page.size}}; }

OrderedJson to_json(const HostSlice& slice) {
    return OrderedJson{{"page", slice.page},
                       {"page_offset", slice.page_offset},
                       {"file_offset", slice.file_offset},
                       {"size", slice.size}};
}

OrderedJson to_json(const HostCall& call) {
    return OrderedJson{{"name", call.name},
                       {"command", call.command},
                       {"phases", call.phases},
                       {"inputs", to_json_array(call.inputs)},
                       {"outputs", to_json_array(call.outputs)}};
}

// Writes only the digest and the byte count; the bytes themselves do not enter the JSON.
OrderedJson to_json(const Blob& blob) { return OrderedJson{{"digest", hex(blob.digest)}, {"size", blob.bytes.size()}}; }

OrderedJson to_json(const TileImage& tile) {
    return OrderedJson{{"physical_tile", tile.physical_tile},
                       {"entry_point", tile.entry_point},
                       {"command_address", tile.command_address},
                       {"diagnostic_address", tile.diagnostic_address},
                       {"segments", to_json_array(tile.segments)}};
}

OrderedJson to_json(const Binding& binding) {
    return OrderedJson{{"name", binding.name},
                       {"dtype", binding.dtype},
                       {"shape", binding.shape},
                       {"slices", to_json_array(binding.slices)}};
}

OrderedJson to_json(const HostExchange& exchange) {
    return OrderedJson{{"startup_mark", exchange.startup_mark},
                       {"command_page", exchange.command_page},
                       {"command_offset", exchange.command_offset},
                       {"pages", to_json_array(exchange.pages)},
                       {"attach_order", exchange.attach_order},
                       {"calls", to_json_array(exchange.calls)}};
}

OrderedJson to_json(const EntryPoint& entry) {
    return OrderedJson{{"name", entry.name}, {"command", entry.command}, {"external_syncs", entry.external_syncs}};
}

OrderedJson to_json(const DeviceConfigWrite& write) {
    return OrderedJson{{"offset", write.offset}, {"value", write.value}};
}

// Picks one of three forms: a plain value, a flat one-line value, or one member per line by
// recursion. A tile printed at indent 4 has its members at 6, each segment on its own line at 8,
// and its closing brace back at 4. The caller has already written the indentation of the first
// line.
void print_json(Output& out, const OrderedJson& value, std::size_t indent) {
    if (!value.is_structured()) {
        out.write(scalar_text(value));
        return;
    }
    if (is_flat(value)) {
        out.write(flat_text(value));
        return;
    }
    const bool object = value.is_object();
    out.write(object ? "{" : "[");
    for (auto it = value.begin(); it != value.end() && !out.failed(); ++it) {
        print_line_start(out, it == value.begin(), indent + 2);
        if (object) {
            out.print("{}: ", scalar_text(it.key()));
        }
        print_json(out, *it, indent + 2);
    }
    out.write("\n");
    out.write(std::string(indent, ' '));
    out.write(object ? "}" : "]");
}

// The version must be printed first, as it alone starts without a comma; each member after it
// writes one. Members can be reordered only below that line.
void print_model(Output& out, const Application& app) {
    out.write("{");
    print_line_start(out, true, 2);
    out.print("\"compiler_version\": {}", scalar_text(OrderedJson(app.compiler_version)));
    print_list_member(out, "blobs", app.blobs);
    print_list_member(out, "tiles", app.tiles);
    print_list_member(out, "inputs", app.inputs);
    print_list_member(out, "outputs", app.outputs);
    print_list_member(out, "weights", app.weights);
    print_value_member(out, "host_exchange", to_json(app.host_exchange));
    print_list_member(out, "entry_points", app.entry_points);
    print_list_member(out, "device_config_writes", app.device_config_writes);
    out.write("\n}\n");
}

}  // namespace zelpkg
