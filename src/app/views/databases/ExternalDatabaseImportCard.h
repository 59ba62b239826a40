#pragma once

#include <optional>

#include <QFrame>
#include <QString>
#include <QStringList>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kiv {

class DatabaseStatusMark;

/// One server of the wizard's import batch: its mark and status, source, databases and KIV
/// destination, the failure with "Review Again…", the imported service's actions and the running
/// import's progress. It follows its import in place, so a click or the focus on one of its
/// buttons survives every change of the batch.
class ExternalDatabaseImportCard final : public QFrame
{
    Q_OBJECT
public:
    /// What the card shows of its import.
    struct Shown
    {
        QString objectName;
        QString name;
        QString source;
        QStringList databases;
        QString destination;
        bool imported = false;
        std::optional<QString> error;
        /// The import runs now: its step and, when known, its share done.
        bool active = false;
        QString progress;
        std::optional<double> fraction;
        /// Another check runs: the card's buttons wait for it.
        bool checking = false;
    };

    explicit ExternalDatabaseImportCard(QWidget *parent = nullptr);

    void follow(const Shown &shown);

Q_SIGNALS:
    void reviewAgainRequested();
    void showServiceRequested();
    void connectSitesRequested();

private:
    DatabaseStatusMark *m_mark = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_source = nullptr;
    QLabel *m_databases = nullptr;
    QLabel *m_destination = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_reviewAgain = nullptr;
    QWidget *m_actions = nullptr;
    QPushButton *m_show = nullptr;
    QPushButton *m_sites = nullptr;
    QLabel *m_progress = nullptr;
    QProgressBar *m_bar = nullptr;
};

} // namespace kiv
