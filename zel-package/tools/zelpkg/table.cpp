#include "table.hpp"

#include <algorithm>
#include <utility>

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

Table::Table(std::vector<Column> columns) : columns_(std::move(columns)) {
    for (const Column& column : columns_) {
        widths_.push_back(display_width(column.header));
    }
}

void Table::add_row(const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i < cells.size()) {
            cells_ += cells[i];
            widths_[i] = std::max(widths_[i], display_width(cells[i]));
        }
        ends_.push_back(cells_.size());
    }
    ++rows_;
}

void Table::print(Output& out, std::string_view indent) const {
    if (rows_ == 0) {
        out.print("{}(none)\n", indent);
        return;
    }
    std::string line;  // one buffer for every line
    const auto print_line = [&](const auto& cell_of) {
        line.assign(indent);
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (i != 0) {
                line += "  ";
            }
            append_cell(line, cell_of(i), widths_[i], columns_[i].align, i + 1 == columns_.size());
        }
        // An empty last cell would leave the separator behind.
        line.erase(line.find_last_not_of(' ') + 1);
        line += '\n';
        out.write(line);
    };
    print_line([&](std::size_t i) -> std::string_view { return columns_[i].header; });
    const std::string_view cells = cells_;
    const std::size_t width = columns_.size();
    for (std::size_t row = 0; row < rows_; ++row) {
        if (out.failed()) {
            return;
        }
        print_line([&](std::size_t i) -> std::string_view {
            const std::size_t at = row * width + i;
            const std::size_t start = at == 0 ? 0 : ends_[at - 1];
            return cells.substr(start, ends_[at] - start);
        });
    }
}

}  // namespace zelpkg
