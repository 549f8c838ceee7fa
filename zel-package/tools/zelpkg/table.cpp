#include "table.hpp"

#include <algorithm>

namespace zelpkg {
namespace {

// Columns are measured in code points, so that a non-ASCII name does not
// push the columns after it out of line.
std::size_t display_width(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void append_cell(std::string& line, std::string_view cell, std::size_t width, Table::Align align, bool last) {
    const std::size_t padding = width - display_width(cell);
    if (align == Table::Align::Right) {
        line.append(padding, ' ');
    }
    line += cell;
    if (align == Table::Align::Left && !last) {
        line.append(padding, ' ');
    }
}

}  // namespace

void Table::print(Output& out, std::string_view indent) const {
    if (rows_.empty()) {
        out.print("{}(none)\n", indent);
        return;
    }
    std::vector<std::size_t> widths;
    for (const Column& column : columns_) {
        widths.push_back(display_width(column.header));
    }
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    }
    const auto print_line = [&](const auto& cell_of) {
        std::string line(indent);
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (i != 0) {
                line += "  ";
            }
            append_cell(line, cell_of(i), widths[i], columns_[i].align, i + 1 == columns_.size());
        }
        line += '\n';
        out.write(line);
    };
    print_line([&](std::size_t i) -> std::string_view { return columns_[i].header; });
    for (const auto& row : rows_) {
        if (out.failed()) {
            return;
        }
        print_line([&](std::size_t i) -> std::string_view { return i < row.size() ? row[i] : std::string_view(); });
    }
}

}  // namespace zelpkg
