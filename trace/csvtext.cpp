/*
 * Turns text into one CSV cell, first disarming a formula start, then quoting.
 */
#include "csvtext.h"

namespace {

bool startsAFormula(const std::string &text)
{
    return !text.empty() && std::string("=+-@\t\r").find(text.front()) != std::string::npos;
}

} // namespace

std::string CsvTextCell(const std::string &text)
{
    // Prefixed before the quoting test, so the apostrophe lands inside the quotes: =a,b becomes
    // "'=a,b".
    const std::string cell = startsAFormula(text) ? "'" + text : text;
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (char c : cell)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}
