#pragma once
// A text table with columns as wide as their widest cell: numbers are set
// right, text left, and the last column carries no trailing spaces. The cells
// are kept back to back in one text and measured as they come, since info
// prints tables of a million rows: a row kept as strings of its own cost
// eight million blocks from malloc and 1.7 s for the 100,000-tile package.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tool.hpp"

namespace zelpkg {

class Table {
public:
    enum class Align { Left, Right };
    struct Column {
        std::string header;
        Align align = Align::Left;
    };

    explicit Table(std::vector<Column> columns);

    /// Adds a row of one cell per column (missing cells are empty; cells past
    /// the last column are left out).
    void add_row(const std::vector<std::string>& cells);

    [[nodiscard]] bool empty() const noexcept { return rows_ == 0; }

    /// Prints the header and the rows, each line starting with `indent`; a table
    /// without rows prints "(none)".
    void print(Output& out, std::string_view indent) const;

private:
    std::vector<Column> columns_;
    std::vector<std::size_t> widths_;  // of each column, in code points
    std::string cells_;                // every cell, row after row
    std::vector<std::size_t> ends_;    // where each cell ends in cells_, columns_.size() per row
    std::size_t rows_ = 0;
};

}  // namespace zelpkg
