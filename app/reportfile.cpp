#include "reportfile.h"

#include "hopwarden_version.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "trace/reportformat.h"
#include "trace/session.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>

namespace {

struct ReportFilter
{
    const char *filter;
    const char *suffix;
};

// The dialog's choices; a name typed without an extension takes that of the choice shown.
const ReportFilter reportFilters[] = {
    { "Text files (*.txt)", "txt" },
    { "CSV files (*.csv)", "csv" },
    { "JSON files (*.json)", "json" },
    { "HTML pages (*.html *.htm)", "html" },
};

const ReportFilter &filterOf(const QString &suffix)
{
    for (const ReportFilter &choice : reportFilters)
        if (suffix == QLatin1String(choice.suffix))
            return choice;
    return reportFilters[0];
}

// The choice's suffix of a written file's format; empty for text, the default.
QString suffixOf(ReportFormat format)
{
    switch (format) {
    case ReportFormat::Csv:
        return QStringLiteral("csv");
    case ReportFormat::Json:
        return QStringLiteral("json");
    case ReportFormat::Html:
        return QStringLiteral("html");
    default:
        return {};
    }
}

std::string durationText(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .toStdString();
}

std::string millisecondsText(int ms)
{
    return std::to_string(ms) + " ms";
}

} // namespace

ReportChoice StoredReportChoice(const QString &folder, const QString &suffix)
{
    const ReportFilter &filter = filterOf(suffix);
    return { folder, &filter == &reportFilters[0] ? QString() : suffix };
}

std::vector<std::pair<std::string, std::string>> ReportDetails(const TraceSession &session, const ReportTimes &times)
{
    std::vector<std::pair<std::string, std::string>> details;
    if (session.TargetAddress().Family() != AddressFamily::None)
        details.emplace_back("Address", session.TargetAddress().Text().c_str());
    details.emplace_back("Probe", "ICMP echo");
    if (times.started.isValid()) {
        const QDateTime end = times.stopped.isValid() ? times.stopped : QDateTime::currentDateTimeUtc();
        details.emplace_back("Started (UTC)", times.started.toUTC().toString(Qt::ISODate).toStdString());
        details.emplace_back("Duration", durationText(times.started.secsTo(end)));
    }
    details.emplace_back("Source host", QSysInfo::machineHostName().toStdString());
    const Settings &options = session.Options();
    details.emplace_back("Ping timeout", millisecondsText(options.PingTimeout));
    details.emplace_back("Delay between pings", millisecondsText(options.PingDelay));
    details.emplace_back("Delay between traces", millisecondsText(options.TraceDelay));
    details.emplace_back("Max hops", std::to_string(options.MaxHops));
    details.emplace_back("Max retries per initial ping", std::to_string(options.Retries));
    details.emplace_back("Ignore first hop", options.IgnoreFirst ? "yes" : "no");
    details.emplace_back("Keep monitoring after errors", session.KeepsMonitoringAfterErrors() ? "yes" : "no");
    return details;
}

bool SaveReportFile(const QString &path, const TraceSession &session, QString *error, const ReportTimes &times)
{
    const ReportFormat format = ReportFormatOfFile(path.toStdString());
    ReportHeading heading { session.TargetText(), ReportTimeNow() };
    if (format == ReportFormat::Html)
        heading.details = ReportDetails(session, times);
    const std::string text = FormatReport(session.Hops(), Columns(), format, heading);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())
        || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void SaveReportCommand(HWND owner, const TraceSession &session, ReportChoice &choice, const ReportTimes &times)
{
    QFileDialog dialog(WindowWidget(owner), QStringLiteral("Save report"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList filters;
    for (const ReportFilter &filter : reportFilters)
        filters << QString::fromLatin1(filter.filter);
    dialog.setNameFilters(filters);
    // A folder that has gone since is no place to offer.
    const bool inFolder = !choice.folder.isEmpty() && QFileInfo(choice.folder).isDir();
    dialog.setDirectory(inFolder ? choice.folder : QDir::currentPath());
    const ReportFilter &chosen = filterOf(choice.suffix);
    dialog.selectNameFilter(QString::fromLatin1(chosen.filter));
    dialog.setDefaultSuffix(QString::fromLatin1(chosen.suffix));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString &filter) {
        for (const ReportFilter &choice : reportFilters)
            if (filter == QLatin1String(choice.filter))
                dialog.setDefaultSuffix(QString::fromLatin1(choice.suffix));
    });
    dialog.selectFile(QStringLiteral("hopwarden-report.") + QString::fromLatin1(chosen.suffix));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    QString error;
    if (!SaveReportFile(path, session, &error, times)) {
        const QByteArray text = ("Unable to save the report to " + path + ":\n" + error).toUtf8();
        MessageBox(owner, text.constData(), APP_TITLE, MB_ICONERROR | MB_OK);
        return;
    }
    const QString folder = QFileInfo(path).absolutePath();
    choice.folder = QFileInfo(folder) == QFileInfo(QDir::currentPath()) ? QString() : folder;
    choice.suffix = suffixOf(ReportFormatOfFile(path.toStdString()));
}
