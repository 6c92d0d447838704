/*
 * Turns the hop list into a finished report held in one string. FormatReport picks the writer by
 * format: CSV and JSON carry a fixed set of fields whatever columns are visible, while text and
 * HTML follow the column table. Of the four, just the HTML page uses the heading, which
 * SessionReportHeading gathers beforehand from a session and its history. Cell texts sit in
 * storage that the next CellText call may overwrite, so the writers copy a text before they ask
 * for another.
 */
#include "reportformat.h"

#include "asn.h"
#include "csvtext.h"
#include "history.h"
#include "hopfigures.h"
#include "hoptext.h"
#include "session.h"

#include "echo/pinger.h"
#include "platform/showntext.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSysInfo>

#include <cstdio>

namespace {

// The origin of a hop that answered, when its AS numbers are asked for and it has one.
const AsnOrigin *hopOrigin(const HopList &hops, const CPinger &hop)
{
    return hops.asn && !hop.IsNoResponse() ? hops.asn->Origin(hop.GetTargetIp()) : nullptr;
}

// Fourteen fields per line: the separators are written whether or not there is a value, so a hop
// that never answered still lines up with the header.
std::string FormatCsv(const HopList &hops)
{
    std::string text = "hop,address,name,sent,received,loss_percent,last_ms,average_ms,minimum_ms,maximum_ms,stdev_ms,"
                       "jitter_ms,asn,prefix\n";
    for (int row = 0; row < hops.count; ++row) {
        // Slots below count hold a pinger, which is why this one is dereferenced without a test.
        const CPinger &hop = *hops.at(row);
        const bool answered = !hop.IsNoResponse();
        // A copy, because the CellText calls below may overwrite the text before it is used.
        const std::string loss = hops.CellText(row, COLUMN_LOSS);
        text += hops.CellText(row, COLUMN_HOP);
        text += ',';
        if (answered)
            text += hops.CellText(row, COLUMN_IP_ADDRESS);
        text += ',';
        // Unlike the address, the name is also written for a hop that never answered.
        text += CsvTextCell(ShownName(hop.GetName()));
        text += ',';
        if (answered)
            text += std::to_string(hop.GetSent());
        text += ',';
        if (answered)
            text += std::to_string(hop.GetReceived());
        text += ',';
        // The number goes out without the cell's closing percent sign: "34%" becomes 34.
        if (answered)
            text.append(loss, 0, loss.size() - 1);
        // The kinds from COLUMN_RTT up to COLUMN_LOSS must keep the header's order: last, average,
        // minimum, maximum. A hop without replies gets empty fields, because 0.0 would read as a
        // measured time.
        for (int kind = COLUMN_RTT; kind < COLUMN_LOSS; ++kind) {
            text += ",";
            if (HasRoundTrips(hop)) {
                char value[32];
                // Microseconds become milliseconds with one decimal: 1234 is written as 1.2.
                std::snprintf(value, sizeof value, "%.1f", RoundTripMicroseconds(hop, kind) / 1000.0);
                text += value;
            }
        }
        for (int kind = COLUMN_STDEV; kind <= COLUMN_JITTER; ++kind) {
            text += ",";
            if (HasRoundTrips(hop)) {
                char value[32];
                std::snprintf(value, sizeof value, "%.1f", double(SpreadMicroseconds(hop, kind)) / 1000.0);
                text += value;
            }
        }
        const AsnOrigin *origin = hopOrigin(hops, hop);
        // Two separators follow in either case: this one, and one more that stands between number
        // and prefix or, without an origin, alone.
        text += ",";
        if (origin)
            text += origin->asn + "," + CsvTextCell(origin->prefix);
        else
            text += ",";
        text += "\n";
    }
    return text;
}

// Objects have the same keys for every hop: a missing figure is null rather than left out, except
// the two counts, which are 0. Times stay in whole microseconds, finer than the tenths of a
// millisecond in the CSV.
std::string FormatJson(const HopList &hops)
{
    // Indexed by kind - COLUMN_RTT, so the keys must follow the order of the column kinds; a kind
    // added before COLUMN_LOSS needs a key here, or the loop below reads past the end.
    static const char *const rttKeys[] = { "last_us", "average_us", "minimum_us", "maximum_us" };
    QJsonArray rows;
    for (int row = 0; row < hops.count; ++row) {
        const CPinger &hop = *hops.at(row);
        const bool answered = !hop.IsNoResponse();
        QJsonObject entry;
        // Taken from the cell instead of from row, so that the number follows IgnoreFirst as in
        // the other formats.
        entry["hop"] = QString(hops.CellText(row, COLUMN_HOP)).toInt();
        entry["address"] = answered ? QJsonValue(QString(hops.CellText(row, COLUMN_IP_ADDRESS))) : QJsonValue();
        entry["name"] = NameText(hop.GetName());
        entry["sent"] = answered ? hop.GetSent() : 0;
        entry["received"] = answered ? hop.GetReceived() : 0;
        const QString loss = QString(hops.CellText(row, COLUMN_LOSS));
        // The last character is dropped before parsing: "34%" gives the number 34.
        entry["loss_percent"] = answered ? QJsonValue(loss.chopped(1).toInt()) : QJsonValue();
        for (int kind = COLUMN_RTT; kind < COLUMN_LOSS; ++kind)
            entry[rttKeys[kind - COLUMN_RTT]]
                = HasRoundTrips(hop) ? QJsonValue(qint64(RoundTripMicroseconds(hop, kind))) : QJsonValue();
        entry["stdev_us"]
            = HasRoundTrips(hop) ? QJsonValue(qint64(SpreadMicroseconds(hop, COLUMN_STDEV))) : QJsonValue();
        entry["jitter_us"]
            = HasRoundTrips(hop) ? QJsonValue(qint64(SpreadMicroseconds(hop, COLUMN_JITTER))) : QJsonValue();
        const AsnOrigin *origin = hopOrigin(hops, hop);
        // The origin's number is text and has to begin with digits, since std::stoll throws when
        // it finds none.
        entry["asn"] = origin ? QJsonValue(qint64(std::stoll(origin->asn))) : QJsonValue();
        entry["prefix"] = origin ? QJsonValue(QString::fromStdString(origin->prefix)) : QJsonValue();
        rows.append(entry);
    }
    return QJsonDocument(rows).toJson(QJsonDocument::Indented).toStdString();
}

// The clipboard's layout, but with bare newlines, and with tenths of a millisecond whatever the
// hop data's own choice is.
std::string FormatText(const HopList &hops, const ColumnTable &columns)
{
    HopTextStyle style;
    style.lineEnd = "\n";
    style.rttTenths = true;
    return FormatHopText(hops, columns, style);
}

// Names come from whoever runs the name servers on the way: in a page they are text, never markup.
std::string HtmlText(const std::string &text)
{
    // A single pass over the source, so the ampersands written here are not escaped a second time.
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Running time for people: "42 s", "5 min 07 s", "2 h 05 min 07 s".
std::string DurationText(std::int64_t seconds)
{
    // For 7507 seconds: 7507 / 3600 is 2 hours, 125 whole minutes modulo 60 leave 5, and 7 seconds
    // remain. Once there are hours, the minutes are shown even when they are zero.
    char text[64];
    const long long hours = seconds / 3600;
    const int minutes = int(seconds / 60 % 60);
    const int rest = int(seconds % 60);
    if (hours > 0)
        std::snprintf(text, sizeof text, "%lld h %02d min %02d s", hours, minutes, rest);
    else if (minutes > 0)
        std::snprintf(text, sizeof text, "%d min %02d s", minutes, rest);
    else
        std::snprintf(text, sizeof text, "%d s", rest);
    return text;
}

// The options that make the figures what they are, in the Setup dialog's words.
std::vector<ReportSetting> SettingsOf(const TraceSession &session)
{
    const Settings &options = session.Options();
    auto number = [](int value) { return std::to_string(value); };
    return {
        { "Ping timeout value (ms)", number(options.PingTimeout) },
        { "Delay between traces (ms)", number(options.TraceDelay) },
        { "Delay between pings (ms)", number(options.PingDelay) },
        { "Max hops", number(options.MaxHops) },
        { "Max retries per initial ping", number(options.Retries) },
        { "Ignore first hop", options.IgnoreFirst ? "yes" : "no" },
        { "Keep monitoring after errors", session.KeepsMonitoringAfterErrors() ? "yes" : "no" },
    };
}

// The cell as the text report writes it: round-trip times with a tenth of a millisecond.
std::string ReportCell(const HopList &hops, int row, int kind)
{
    // The result is a string of its own, so it outlives the next CellText call.
    return ShownName(hops.CellText(row, kind, true));
}

// Relies on the order of the column kinds: those before COLUMN_SENT count as text, and the AS
// number is the one exception after it.
bool isNumberColumn(int kind)
{
    return kind >= COLUMN_SENT && kind != COLUMN_ASN;
}

// A page of its own that reads without its style sheet: the heading, the target and time in a list,
// and a table with a header row. Counts and times are right-aligned where styles apply.
std::string FormatHtml(const HopList &hops, const ColumnTable &columns, const ReportHeading &heading)
{
    // Escaped once here for both of its places, the page title and the list; escaping it again
    // there would show the entities themselves.
    const std::string target = HtmlText(heading.target);
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<title>Hopwarden report: " + target + "</title>\n";
    page += "<style>\n"
            "body { font-family: sans-serif; }\n"
            "dl { display: grid; grid-template-columns: max-content auto; gap: 2px 16px; }\n"
            "dt { font-weight: bold; }\n"
            "dd { margin: 0; }\n"
            "table { border-collapse: collapse; }\n"
            "th, td { border: 1px solid #999; padding: 2px 8px; text-align: left; }\n"
            ".number { text-align: right; font-variant-numeric: tabular-nums; }\n"
            "</style>\n</head>\n<body>\n";
    page += "<h1>Hopwarden report</h1>\n<dl>\n";
    page += "<dt>Target</dt><dd>" + target + "</dd>\n";
    page += "<dt>Time</dt><dd>" + HtmlText(heading.time) + "</dd>\n";
    if (!heading.address.empty())
        page += "<dt>Address</dt><dd>" + HtmlText(heading.address) + "</dd>\n";
    if (!heading.probe.empty())
        page += "<dt>Probe</dt><dd>" + HtmlText(heading.probe) + "</dd>\n";
    // A negative running time means that no start is known; both entries are then left out.
    if (heading.runningSeconds >= 0) {
        // Formatted in UTC, so that the page reads the same wherever it was made; the visible text
        // names the zone.
        const QDateTime start = QDateTime::fromSecsSinceEpoch(heading.started, Qt::UTC);
        page += "<dt>Started</dt><dd><time datetime=\"" + start.toString(Qt::ISODate).toStdString() + "\">"
            + start.toString("yyyy-MM-dd HH:mm:ss").toStdString() + " UTC</time></dd>\n";
        // The attribute takes an ISO 8601 duration in seconds alone, PT307S for what the reader
        // sees as "5 min 07 s".
        page += "<dt>Duration</dt><dd><time datetime=\"PT" + std::to_string(heading.runningSeconds) + "S\">"
            + DurationText(heading.runningSeconds) + "</time></dd>\n";
    }
    if (!heading.sourceHost.empty())
        page += "<dt>From host</dt><dd>" + HtmlText(heading.sourceHost) + "</dd>\n";
    page += "</dl>\n";
    if (!heading.settings.empty()) {
        page += "<h2>Trace settings</h2>\n<dl class=\"settings\">\n";
        for (const ReportSetting &setting : heading.settings)
            page += "<dt>" + HtmlText(setting.name) + "</dt><dd>" + HtmlText(setting.value) + "</dd>\n";
        page += "</dl>\n";
    }
    // The border attribute keeps the grid visible where the style sheet does not apply.
    page += "<table border=\"1\">\n<thead>\n<tr>";
    // The header and the rows below walk COLUMN_ORDER with the same visibility test; changing one
    // alone would shift cells under the wrong titles.
    for (int kind : COLUMN_ORDER)
        if (columns.columns[kind].visible)
            page += std::string(isNumberColumn(kind) ? "<th scope=\"col\" class=\"number\">" : "<th scope=\"col\">")
                + HtmlText(columns.columns[kind].title) + "</th>";
    page += "</tr>\n</thead>\n<tbody>\n";
    for (int row = 0; row < hops.count && row < HOP_LIST_CAPACITY; ++row) {
        page += "<tr>";
        for (int kind : COLUMN_ORDER) {
            if (!columns.columns[kind].visible)
                continue;
            page += isNumberColumn(kind) ? "<td class=\"number\">" : "<td>";
            page += HtmlText(ReportCell(hops, row, kind)) + "</td>";
        }
        page += "</tr>\n";
    }
    page += "</tbody>\n</table>\n</body>\n</html>\n";
    return page;
}

// Ignores the case of name, but extension must be given in lower case. A name that is nothing but
// the extension, such as ".csv", does not match, because something has to precede it.
bool endsWith(const std::string &name, const char *extension)
{
    const std::string lower = QString::fromStdString(name).toLower().toStdString();
    const std::string end(extension);
    return lower.size() > end.size() && lower.compare(lower.size() - end.size(), end.size(), end) == 0;
}

} // namespace

std::string FormatReport(
    const HopList &hops, const ColumnTable &columns, ReportFormat format, const ReportHeading &heading)
{
    switch (format) {
    case ReportFormat::Csv:
        return FormatCsv(hops);
    case ReportFormat::Json:
        return FormatJson(hops);
    case ReportFormat::Html:
        return FormatHtml(hops, columns, heading);
    // Text, and any value without a case above.
    default:
        return FormatText(hops, columns);
    }
}

// The name alone decides, and an unknown or missing extension means text.
ReportFormat ReportFormatOfFile(const std::string &name)
{
    if (endsWith(name, ".csv"))
        return ReportFormat::Csv;
    if (endsWith(name, ".json"))
        return ReportFormat::Json;
    if (endsWith(name, ".html") || endsWith(name, ".htm"))
        return ReportFormat::Html;
    return ReportFormat::Text;
}

std::string ReportTimeNow()
{
    // A local time prints in ISO form without its offset; converting it to a fixed offset from UTC
    // makes the text end in one, such as +02:00.
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate).toStdString();
}

ReportHeading SessionReportHeading(const TraceSession &session, const TraceHistory &history)
{
    ReportHeading heading;
    heading.target = session.TargetText();
    heading.time = ReportTimeNow();
    // No address before the target's lookup has given one.
    if (session.TargetAddress().IsIPv4() || session.TargetAddress().IsIPv6())
        heading.address = session.TargetAddress().Text().c_str();
    heading.probe = ICMP_ECHO_PROBE;
    // Without a trace start both fields keep their defaults, as there is no duration to report.
    if (history.traceStart() != TraceHistory::NO_TRACE_START) {
        heading.started = history.traceStart();
        heading.runningSeconds = history.runningSeconds();
    }
    heading.sourceHost = QSysInfo::machineHostName().toStdString();
    heading.settings = SettingsOf(session);
    return heading;
}
