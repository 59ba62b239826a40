#pragma once

#include <QString>

#include "app/support/KIVCard.h"

class QFormLayout;

namespace kiv {

struct Site;

/// What the project folder says about its application: the package name and the versions of the
/// frameworks it locks or installs. Read again only when another folder is shown; hidden when
/// the folder says nothing.
class ApplicationFactsCard final : public KIVCard
{
    Q_OBJECT
public:
    explicit ApplicationFactsCard(QWidget *parent = nullptr);

    void show(const Site &site);
    /// Reads the folder again, after the user changed it.
    void reload();

private:
    QString m_folder;
    QWidget *m_rows = nullptr;
    QFormLayout *m_form = nullptr;
};

} // namespace kiv
