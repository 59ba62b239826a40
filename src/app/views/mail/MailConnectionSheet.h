#pragma once

#include <QDialog>

namespace kiv {

/// The `.env` lines a Laravel application needs to send its mail to the local inbox, with a
/// copy button. Window-modal over the mail page; "Done" (Return) or Escape closes it.
class MailConnectionSheet final : public QDialog
{
    Q_OBJECT
public:
    MailConnectionSheet(const QString &configuration, QWidget *parent = nullptr);
};

} // namespace kiv
