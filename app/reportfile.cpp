#include "reportfile.h"

#include "historypane.h"
#include "hopwarden_version.h"
#include "mainwindow.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "settings/options.h"
#include "trace/reportformat.h"
#include "trace/session.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>

#include <iterator>

namespace {

struct ReportFilter
{
    const char *filter;
    const char *suffix;
    ReportFormat format;
};

// The dialog's choices; a name typed without an extension takes that of the choice shown. The first is
// the default.
const ReportFilter reportFilters[] = {
    { "Text files (*.txt)", "txt", ReportFormat::Text },
    { "CSV files (*.csv)", "csv", ReportFormat::Csv },
    { "JSON files (*.json)", "json", ReportFormat::Json },
    { "HTML pages (*.html *.htm)", "html", ReportFormat::Html },
};

// Keys of [Window]: the folder the last report went to, and its type by the choice's extension while it
// is not text. Neither is there before a report has been saved.
constexpr char REPORT_FOLDER_KEY[] = "ReportFolder";
constexpr char REPORT_TYPE_KEY[] = "ReportType";
// Paths are bytes to the file system; room for the longest one Linux takes.
constexpr int REPORT_FOLDER_LIMIT = 4096;

int filterOfFormat(ReportFormat format)
{
    for (int index = 0; index < int(std::size(reportFilters)); ++index)
        if (reportFilters[index].format == format)
            return index;
    return 0;
}

bool hasWindowKey(const char *key)
{
    return GetPrivateProfileIntA("Window", key, 1, SETTINGS_FILE)
        == GetPrivateProfileIntA("Window", key, 2, SETTINGS_FILE);
}

void writeOrRemove(const char *key, const QByteArray &value)
{
    // A value the file cannot hold (a folder with a line break in its name) is not kept at all, so an
    // older one never stands in for it.
    if (!value.isEmpty() && WritePrivateProfileStringA("Window", key, value.constData(), SETTINGS_FILE))
        return;
    if (hasWindowKey(key))
        WritePrivateProfileStringA("Window", key, nullptr, SETTINGS_FILE);
}

} // namespace

void LoadReportDialogSettings()
{
    ReportDialogMemory &lastReport = WindowReportDialog();
    lastReport = ReportDialogMemory {};
    char folder[REPORT_FOLDER_LIMIT + 1];
    GetPrivateProfileStringA("Window", REPORT_FOLDER_KEY, "", folder, sizeof folder, SETTINGS_FILE);
    lastReport.folder = QString::fromUtf8(folder);
    char type[16];
    GetPrivateProfileStringA("Window", REPORT_TYPE_KEY, "", type, sizeof type, SETTINGS_FILE);
    for (int index = 0; index < int(std::size(reportFilters)); ++index)
        if (QString::fromLatin1(type).compare(QLatin1String(reportFilters[index].suffix), Qt::CaseInsensitive) == 0)
            lastReport.filter = index;
}

void SaveReportDialogSettings()
{
    const ReportDialogMemory &lastReport = WindowReportDialog();
    writeOrRemove(REPORT_FOLDER_KEY, lastReport.folder.toUtf8());
    writeOrRemove(
        REPORT_TYPE_KEY, lastReport.filter > 0 ? QByteArray(reportFilters[lastReport.filter].suffix) : QByteArray());
}

bool SaveReportFile(const QString &path, const TraceSession &session, QString *error)
{
    const ReportFormat format = ReportFormatOfFile(path.toStdString());
    const std::string text
        = FormatReport(session.Hops(), Columns(), format, WindowReportHeading(session), session.TraceProbe());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())
        || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

ReportHeading WindowReportHeading(const TraceSession &session)
{
    return SessionReportHeading(session, WindowHistory());
}

void SaveReportCommand(HWND owner, const TraceSession &session, ReportDialogMemory &lastReport)
{
    QFileDialog dialog(WindowWidget(owner), QStringLiteral("Save report"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList filters;
    for (const ReportFilter &choice : reportFilters)
        filters << QString::fromLatin1(choice.filter);
    dialog.setNameFilters(filters);
    const ReportFilter &shown = reportFilters[lastReport.filter];
    dialog.selectNameFilter(QString::fromLatin1(shown.filter));
    dialog.setDefaultSuffix(QString::fromLatin1(shown.suffix));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString &filter) {
        for (const ReportFilter &choice : reportFilters)
            if (filter == QLatin1String(choice.filter))
                dialog.setDefaultSuffix(QString::fromLatin1(choice.suffix));
    });
    // A folder that has gone since is no place to open in: the current folder then.
    if (!lastReport.folder.isEmpty() && QFileInfo(lastReport.folder).isDir())
        dialog.setDirectory(lastReport.folder);
    dialog.selectFile(QStringLiteral("hopwarden-report.") + QString::fromLatin1(shown.suffix));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    QString error;
    if (!SaveReportFile(path, session, &error)) {
        const QByteArray text = ("Unable to save the report to " + path + ":\n" + error).toUtf8();
        MessageBox(owner, text.constData(), APP_TITLE, MB_ICONERROR | MB_OK);
        return;
    }
    lastReport.folder = QFileInfo(path).absolutePath();
    lastReport.filter = filterOfFormat(ReportFormatOfFile(path.toStdString()));
}
