#include "reportfile.h"

#include "hopwarden_version.h"
#include "platform/gui/widgetwindow.h"
#include "platform/msgbox.h"
#include "trace/reportformat.h"
#include "trace/session.h"

#include <QFileDialog>
#include <QSaveFile>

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

} // namespace

bool SaveReportFile(const QString &path, const TraceSession &session, QString *error)
{
    const ReportFormat format = ReportFormatOfFile(path.toStdString());
    const std::string text = FormatReport(
        session.Hops(), Columns(), format, { session.TargetText(), ReportTimeNow() }, session.TraceProbe());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())
        || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void SaveReportCommand(HWND owner, const TraceSession &session)
{
    QFileDialog dialog(WindowWidget(owner), QStringLiteral("Save report"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList filters;
    for (const ReportFilter &choice : reportFilters)
        filters << QString::fromLatin1(choice.filter);
    dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(QString::fromLatin1(reportFilters[0].suffix));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString &filter) {
        for (const ReportFilter &choice : reportFilters)
            if (filter == QLatin1String(choice.filter))
                dialog.setDefaultSuffix(QString::fromLatin1(choice.suffix));
    });
    dialog.selectFile(QStringLiteral("hopwarden-report.txt"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    QString error;
    if (!SaveReportFile(path, session, &error)) {
        const QByteArray text = ("Unable to save the report to " + path + ":\n" + error).toUtf8();
        MessageBox(owner, text.constData(), APP_TITLE, MB_ICONERROR | MB_OK);
    }
}
