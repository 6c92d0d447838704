// The cells of the CSV files the program writes, as a spreadsheet will read them.
#pragma once

#include <string>

// A cell of text from outside the program (a host name): a leading ' when it begins with '=', '+', '-',
// '@', a TAB or a CR, which a spreadsheet would otherwise take for the start of a formula and run; then
// in double quotes, its own doubled, when it holds a comma, a quote or a line end. Number and address
// cells are written as they are: none of them is text of that kind.
std::string CsvTextCell(const std::string &text);
