#pragma once
// A text table with columns as wide as their widest cell: numbers are set
// right, text left, and the last column carries no trailing spaces.
//
// info prints tables of a million rows, so a table is printed as a stream:
// its rows are written twice, once to measure the columns and once to lay
// them out straight into the output, and nothing is kept per row. Keeping
// every cell as text held some 100 MB on the 100,000-tile package, more than
// the model, and a row of strings of its own cost a block from malloc per
// cell; info took 1.3 s there, against 0.5 s streamed.
// Small tables may also be filled row by row and printed at the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool.hpp"

namespace zelpkg {

class Table;

/// The cells of one row as it is written, through the calls below, then end().
class Row {
public:
    void cell(std::string_view text);
    /// `value` in decimal.
    void number(std::uint64_t value);
    /// `value` in hexadecimal with 0x.
    void address(std::uint64_t value);
    /// The range [first, end) of addresses, as 0xFIRST..0xEND.
    void address_range(std::uint64_t first, std::uint64_t end);
    /// Ends the row: measured or printed.
    void end();

private:
    friend class Table;
    enum class Pass : std::uint8_t { Measure, Print };
    Row(Table& table, Pass pass, Output& out, std::string_view indent) noexcept
        : table_(table), pass_(pass), out_(out), indent_(indent) {}
    // The next cell, `width` code points wide.
    void put(std::string_view text, std::size_t width);
    // The next cell, while measuring: only its width counts.
    void measure(std::size_t width);
    // Writes out the lines laid out so far.
    void flush();

    Table& table_;
    Pass pass_;
    Output& out_;
    std::string_view indent_;
    std::size_t column_ = 0;      // of the next cell
    std::size_t line_start_ = 0;  // of the row's line in lines_
    std::string lines_;           // laid out, not yet written
    std::size_t rows_ = 0;
};

class Table {
public:
    enum class Align { Left, Right };
    struct Column {
        std::string header;
        Align align = Align::Left;
    };

    explicit Table(std::vector<Column> columns);

    /// Prints the header and the rows that `rows(row)` writes, each line
    /// starting with `indent`; "(none)" when it writes none. `rows` is
    /// called twice and must write the same rows each time.
    template <class Rows>
    void print(Output& out, std::string_view indent, Rows&& rows) {
        Row measure(*this, Row::Pass::Measure, out, indent);
        rows(measure);
        if (measure.rows_ == 0) {
            print_none(out, indent);
            return;
        }
        print_header(out, indent);
        Row print(*this, Row::Pass::Print, out, indent);
        rows(print);
        print.flush();
    }

    /// Adds a row of one cell per column (missing cells are empty; cells past
    /// the last column are left out), for print(out, indent).
    void add_row(const std::vector<std::string>& cells);
    [[nodiscard]] bool empty() const noexcept { return added_.empty(); }
    /// Prints the rows added.
    void print(Output& out, std::string_view indent);

private:
    friend class Row;
    void print_header(Output& out, std::string_view indent);
    static void print_none(Output& out, std::string_view indent);

    std::vector<Column> columns_;
    std::vector<std::size_t> widths_;  // of each column, in code points
    std::vector<std::vector<std::string>> added_;
};

}  // namespace zelpkg
