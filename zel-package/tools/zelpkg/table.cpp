/*
 * Lays out text tables in two passes over the same rows. In the measuring pass a Row only raises
 * the widths kept in its Table; in the printing pass the same calls pad each cell to those widths
 * and append it to a buffer. Each cell moves the row on by one column, and end() closes the line
 * and starts again at the first column. Finished lines go to the Output in large pieces, so a last
 * flush() has to follow the last row. Rows added one by one are replayed through the same two
 * passes.
 */
#include "table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace zelpkg {
namespace {

// Columns are measured in code points, so that a non-ASCII name does not
// push the columns after it out of line.
std::size_t display_width(std::string_view text) {
    // Counts the bytes that do not continue a UTF-8 sequence, which have the form 10xxxxxx. The
    // two bytes C3 A9 of an accented e count as one.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::size_t hex_digits(std::uint64_t value) {
    // Bits rounded up to whole groups of four: 0x1ff has 9 bits, and (9 + 3) / 4 = 3 digits. Zero
    // has a bit width of 0 but still prints one digit.
    return value == 0 ? 1 : static_cast<std::size_t>((std::bit_width(value) + 3) / 4);
}

std::size_t decimal_digits(std::uint64_t value) {
    std::size_t digits = 1;
    // Takes four digits off per division: 123456 becomes 12 with 5 digits counted, and the
    // comparisons below add one more for 6.
    for (; value >= 10000; value /= 10000) {
        digits += 4;
    }
    return digits + (value >= 10) + (value >= 100) + (value >= 1000);
}

// Writes 0x and the hexadecimal digits of `value` at `out`; their count.
std::size_t put_hex(char* out, std::uint64_t value) {
    const std::size_t digits = hex_digits(value);
    out[0] = '0';
    out[1] = 'x';
    // Fills in the digits from the last to the first, since the low four bits come off first. No
    // terminating zero is written.
    for (std::size_t i = digits; i > 0; --i, value >>= 4) {
        out[1 + i] = "0123456789abcdef"[value & 0xF];
    }
    return digits + 2;
}

// Lines are written out in pieces of about this size.
constexpr std::size_t WRITE_SIZE = std::size_t{64} << 10;

}  // namespace

void Row::cell(std::string_view text) { put(text, display_width(text)); }

// While measuring, a number's cell is counted, not written: the measuring pass
// took a third of info's time on the 100,000-tile package.
void Row::number(std::uint64_t value) {
    if (pass_ == Pass::Measure) {
        measure(decimal_digits(value));
        return;
    }
    const fmt::format_int text(value);
    put(std::string_view(text.data(), text.size()), text.size());
}

void Row::address(std::uint64_t value) {
    if (pass_ == Pass::Measure) {
        measure(2 + hex_digits(value));
        return;
    }
    // 0x and at most 16 digits for 64 bits.
    std::array<char, 18> text{};
    const std::size_t size = put_hex(text.data(), value);
    put(std::string_view(text.data(), size), size);
}

void Row::address_range(std::uint64_t first, std::uint64_t end) {
    if (pass_ == Pass::Measure) {
        // Two prefixes of 0x and the two dots make 6 characters; this must match what the printing
        // branch below lays out.
        measure(6 + hex_digits(first) + hex_digits(end));
        return;
    }
    std::array<char, 38> text{};
    std::size_t size = put_hex(text.data(), first);
    text[size++] = '.';
    text[size++] = '.';
    size += put_hex(text.data() + size, end);
    put(std::string_view(text.data(), size), size);
}

void Row::measure(std::size_t width) {
    // Cells past the last column are ignored here as in put(), so both passes agree on them.
    if (column_ < table_.columns_.size()) {
        table_.widths_[column_] = std::max(table_.widths_[column_], width);
        ++column_;
    }
}

void Row::put(std::string_view text, std::size_t width) {
    const std::vector<Table::Column>& columns = table_.columns_;
    if (column_ >= columns.size()) {
        return;  // past the last column: left out
    }
    std::size_t& column_width = table_.widths_[column_];
    if (pass_ == Pass::Measure) {
        column_width = std::max(column_width, width);
    } else {
        if (column_ == 0) {
            line_start_ = lines_.size();
            lines_ += indent_;
        } else {
            lines_ += "  ";
        }
        // Unsigned: it relies on this cell having been measured in the first pass. A wider cell
        // that appears only while printing would wrap around to a huge padding.
        const std::size_t padding = column_width - width;
        if (columns[column_].align == Table::Align::Right) {
            lines_.append(padding, ' ');
        }
        lines_ += text;
        if (columns[column_].align == Table::Align::Left && column_ + 1 != columns.size()) {
            lines_.append(padding, ' ');
        }
    }
    ++column_;
}

void Row::end() {
    ++rows_;
    if (pass_ == Pass::Measure) {
        column_ = 0;
        return;
    }
    if (column_ == 0) {
        put({}, 0);
    }
    while (column_ < table_.columns_.size()) {
        put({}, 0);  // missing cells are empty
    }
    column_ = 0;
    // An empty last cell would leave the separator behind.
    const std::size_t kept = lines_.find_last_not_of(' ');
    // Cuts the line back to its last character that is not a space. If that character lies before
    // line_start_, this line is blank and goes entirely, indent included, while the line before it
    // keeps its newline.
    lines_.erase(kept == std::string::npos || kept < line_start_ ? line_start_ : kept + 1);
    lines_ += '\n';
    if (lines_.size() >= WRITE_SIZE) {
        flush();
    }
}

void Row::flush() {
    if (!lines_.empty()) {
        out_.write(lines_);
        lines_.clear();
    }
}

Table::Table(std::vector<Column> columns) : columns_(std::move(columns)) {
    for (const Column& column : columns_) {
        // The header is the least width of a column; measured cells can only raise it.
        widths_.push_back(display_width(column.header));
    }
}

void Table::print_header(Output& out, std::string_view indent) {
    Row header(*this, Row::Pass::Print, out, indent);
    for (const Column& column : columns_) {
        header.cell(column.header);
    }
    header.end();
    header.flush();
}

void Table::print_none(Output& out, std::string_view indent) { out.print("{}(none)\n", indent); }

void Table::add_row(const std::vector<std::string>& cells) { added_.push_back(cells); }

void Table::print(Output& out, std::string_view indent) {
    print(out, indent, [&](Row& row) {
        // Runs once per pass; the cells are kept in added_ so that both passes see the same rows.
        for (const std::vector<std::string>& cells : added_) {
            for (const std::string& cell : cells) {
                row.cell(std::string_view(cell));
            }
            row.end();
        }
    });
}

}  // namespace zelpkg
