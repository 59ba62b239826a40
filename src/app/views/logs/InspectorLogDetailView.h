#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/support/Launch.h"
#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorLogs.h"
#include "core/inspector/InspectorSourceLocation.h"

class QLabel;
class QPlainTextEdit;
class QToolButton;

namespace kiv {

class CopyButton;

/// One log entry in full, with a menu of the PHP source files its text names, each opening at
/// its line. The references are found off the main thread; the menu shows only for the text on
/// screen.
class InspectorLogDetailView final : public QWidget
{
    Q_OBJECT
public:
    /// `reporter` shows what its background work throws; empty: that is only logged.
    explicit InspectorLogDetailView(LaunchReporter reporter = {}, QWidget *parent = nullptr);
    ~InspectorLogDetailView() override;

    void setEntry(const InspectorLogEntry &entry);
    /// The references of the shown text, once found; none while they are being looked for.
    std::optional<std::vector<InspectorSourceLocation>> shownLocations() const;

Q_SIGNALS:
    /// A menu item was chosen.
    void openSourceRequested(const InspectorSourceLocation &location);

private:
    QCoro::Task<> scan(QString text, std::uint64_t run, CancellationToken cancel);
    void showMenu();

    QString m_text;
    std::vector<InspectorSourceLocation> m_locations;
    std::optional<QString> m_preparedText;
    LaunchReporter m_reporter;
    std::uint64_t m_run = 0;
    CancellationToken m_cancel;
    QLabel *m_level = nullptr;
    QToolButton *m_sources = nullptr;
    CopyButton *m_copy = nullptr;
    QPlainTextEdit *m_body = nullptr;
};

} // namespace kiv
