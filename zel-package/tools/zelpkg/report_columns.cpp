// The forms of a column (see write_column) and the compressed block of the
// packed integers of all columns.

#include "report_columns.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_map>

namespace zelpkg::report {
namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::string_view DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t word = std::uint32_t{bytes[i]} << 16 | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                   (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        out += DIGITS[word >> 18 & 63];
        out += DIGITS[word >> 12 & 63];
        out += left > 1 ? DIGITS[word >> 6 & 63] : '=';
        out += left > 2 ? DIGITS[word & 63] : '=';
    }
    return out;
}

// Bytes per value of a column of unsigned values up to `max`: 1, 2 or 4; 0 if wider.
unsigned unsigned_width(std::uint64_t max) {
    return max <= 0xFF ? 1 : max <= 0xFFFF ? 2 : max <= 0xFFFFFFFF ? 4 : 0;
}

unsigned signed_width(std::int64_t low, std::int64_t high) {
    const auto fits = [&](std::int64_t bound) { return low >= -bound && high < bound; };
    return fits(0x80) ? 1 : fits(0x8000) ? 2 : fits(0x80000000) ? 4 : 0;
}

// A column of numbers, in the first form of write_column that fits.
void write_numbers(JsonWriter& json, const std::vector<std::uint64_t>& values) {
    const std::size_t count = values.size();
    const std::uint64_t max = count == 0 ? 0 : *std::max_element(values.begin(), values.end());
    const std::string big = max > 0xFFFFFFFF ? ",\"big\":true" : "";
    if (count > 0 && std::all_of(values.begin(), values.end(), [&](std::uint64_t v) { return v == values[0]; })) {
        json.raw("{\"const\":" + json_number(values[0]) + big + "}");
        return;
    }
    if (max <= EXACT_IN_PAGE) {
        std::vector<std::int64_t> deltas;
        deltas.reserve(count);
        std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = 1; i < count; ++i) {
            deltas.push_back(static_cast<std::int64_t>(values[i]) - static_cast<std::int64_t>(values[i - 1]));
            low = std::min(low, deltas.back());
            high = std::max(high, deltas.back());
        }
        if (count >= 2 && low == high) {
            json.raw(fmt::format("{{\"start\":{},\"step\":{}{}}}", values[0], low, big));
            return;
        }
        const unsigned plain = unsigned_width(max);
        const unsigned delta = count < 2 ? 1 : signed_width(low, high);
        std::unordered_map<std::uint64_t, std::uint32_t> codes;
        for (std::size_t i = 0; i < count && codes.size() <= 0x10000; ++i) {
            codes.try_emplace(values[i], static_cast<std::uint32_t>(codes.size()));
        }
        const unsigned code = codes.size() <= 0x10000 ? unsigned_width(codes.size() - 1) : 0;
        // Bytes of each form; a form that does not fit costs more than any other.
        constexpr std::size_t NEVER = std::numeric_limits<std::size_t>::max();
        const std::size_t plain_cost = plain ? count * plain : NEVER;
        const std::size_t delta_cost = delta ? count * delta : NEVER;
        const std::size_t dict_cost = code ? count * code + codes.size() * 8 : NEVER;
        const std::size_t best = std::min({plain_cost, delta_cost, dict_cost});
        if (best != NEVER && best == plain_cost) {
            json.raw(fmt::format("{{\"plain\":{},\"width\":{}{}}}", json.pack(values, plain), plain, big));
            return;
        }
        if (best != NEVER && best == delta_cost) {
            json.raw(fmt::format("{{\"delta\":{},\"width\":{},\"start\":{}{}}}", json.pack(deltas, delta),
                                 delta, values[0], big));
            return;
        }
        if (best != NEVER) {
            std::vector<std::uint64_t> dictionary(codes.size());
            for (const auto& [value, index] : codes) {
                dictionary[index] = value;
            }
            std::vector<std::uint32_t> indices;
            indices.reserve(count);
            for (const std::uint64_t value : values) {
                indices.push_back(codes[value]);
            }
            json.raw("{\"dict\":[");
            for (std::size_t i = 0; i < dictionary.size(); ++i) {
                json.raw(i == 0 ? "" : ",");
                json.number(dictionary[i]);
            }
            json.raw(fmt::format("],\"codes\":{},\"width\":{}{}}}", json.pack(indices, code), code, big));
            return;
        }
    }
    json.raw("{\"values\":[");
    for (std::size_t i = 0; i < count; ++i) {
        json.raw(i == 0 ? "" : ",");
        json.number(values[i]);
    }
    json.raw("]}");
}

// A column of JSON cells: the same cell, a dictionary of them, or all of them.
void write_cells(JsonWriter& json, const std::vector<std::string>& cells) {
    const std::size_t count = cells.size();
    if (count > 0 && std::all_of(cells.begin(), cells.end(), [&](const std::string& c) { return c == cells[0]; })) {
        json.raw("{\"const\":" + cells[0] + "}");
        return;
    }
    std::unordered_map<std::string_view, std::uint32_t> codes;
    std::size_t distinct_bytes = 0, all_bytes = 0;
    for (const std::string& cell : cells) {
        all_bytes += cell.size() + 1;
        if (codes.size() <= 0x10000 && codes.try_emplace(cell, static_cast<std::uint32_t>(codes.size())).second) {
            distinct_bytes += cell.size() + 1;
        }
    }
    const unsigned code = codes.size() <= 0x10000 && count > 0 ? unsigned_width(codes.size() - 1) : 0;
    if (code != 0 && distinct_bytes + count * code * 4 / 3 < all_bytes) {
        std::vector<std::string_view> dictionary(codes.size());
        for (const auto& [cell, index] : codes) {
            dictionary[index] = cell;
        }
        std::vector<std::uint32_t> indices;
        indices.reserve(count);
        for (const std::string& cell : cells) {
            indices.push_back(codes[cell]);
        }
        json.raw("{\"dict\":[");
        for (std::size_t i = 0; i < dictionary.size(); ++i) {
            json.raw(i == 0 ? "" : ",");
            json.raw(dictionary[i]);
        }
        json.raw(fmt::format("],\"codes\":{},\"width\":{}}}", json.pack(indices, code), code));
        return;
    }
    json.raw("{\"values\":[");
    for (std::size_t i = 0; i < count; ++i) {
        json.raw(i == 0 ? "" : ",");
        json.raw(cells[i]);
    }
    json.raw("]}");
}


}  // namespace

// "bytes": {"size": N, "deflate": B64}: the column bytes, N of them, in a
// zlib stream. Into a buffer of compressBound's size compress2 fails only for
// want of memory, which the tool reports as it does every failed allocation.
void write_column_bytes(JsonWriter& json) {
    const std::vector<std::uint8_t>& bytes = json.column_bytes();
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> deflated(size);
    const int status = compress2(deflated.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), Z_BEST_SPEED);
    if (status != Z_OK) {
        throw std::bad_alloc();
    }
    deflated.resize(size);
    json.raw(fmt::format("{{\"size\":{},\"deflate\":\"{}\"}}", bytes.size(), base64(deflated)));
}

// A column in the first of these forms that fits, or else the smallest:
//   {"const": V}                              every value V
//   {"start": A, "step": D}                   A, A + D, A + 2D, ...
//   {"plain": AT, "width": W}                unsigned little-endian integers
//   {"delta": AT, "width": W, "start": A}    A, then signed differences
//   {"dict": [V, ...], "codes": AT, "width": W}  indices into the values
//   {"values": [V, ...]}                      JSON values
// AT is the offset of the packed integers in the column bytes (JsonWriter::pack).
// "big": true marks numbers of 2^32 and more, which the page keeps as doubles
// rather than 32-bit integers; it marks every form but "values", whose numbers
// the page keeps as they are. A number past 2^53 comes only in "const" and
// "values", as a decimal string (JsonWriter::number).
void write_column(JsonWriter& json, const Column& column) {
    if (column.numeric) {
        write_numbers(json, column.numbers);
    } else {
        write_cells(json, column.cells);
    }
}

}  // namespace zelpkg::report
