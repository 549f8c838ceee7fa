#pragma once
// A text table with columns as wide as their widest cell: numbers are set
// right, text left, and the last column carries no trailing spaces.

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

    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

    /// Adds a row of one cell per column.
    void add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

    [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }

    /// Prints the header and the rows, each line starting with `indent`; a table
    /// without rows prints "(none)".
    void print(Output& out, std::string_view indent) const;

private:
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace zelpkg
