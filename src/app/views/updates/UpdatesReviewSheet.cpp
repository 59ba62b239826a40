#include "app/views/updates/UpdatesReviewSheet.h"

#include <algorithm>

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "app/support/Divider.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"

namespace kiv {

UpdatesReviewSheet::UpdatesReviewSheet(UpdatesReview request, bool canApply, std::function<void()> apply,
                                       QWidget *parent)
    : QDialog(parent)
    , m_request(std::move(request))
    , m_apply(std::move(apply))
{
    const SheetFrame frame = frameSheet(this, {.objectName = QStringLiteral("updatesReviewSheet"),
                                               .title = title(m_request),
                                               .width = Spacing::reviewSheetWidth,
                                               .inset = Spacing::reviewSheetInset,
                                               .spacing = Spacing::stackSpacing + 4});
    frame.header->setObjectName(QStringLiteral("updatesReviewTitle"));
    QVBoxLayout *layout = frame.column;

    auto *list = new QWidget(this);
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (std::size_t index = 0; index < m_request.items.size(); ++index) {
        const QStringList restarts =
            index < m_request.restarts.size() ? m_request.restarts[index] : QStringList();
        rows->addWidget(makeRow(m_request.items[index], restarts, index + 1 == m_request.items.size()));
    }
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("updatesReviewList"));
    scroll->setAccessibleName(QStringLiteral("Components to update"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    scroll->setMaximumHeight(std::min(Spacing::reviewListHeight, list->sizeHint().height() + 2));
    layout->addWidget(scroll);

    auto *notesBox = new QVBoxLayout;
    notesBox->setSpacing(Spacing::reviewRowInset);
    for (const QString &note : notes(m_request)) {
        QLabel *line = secondaryLine(note, this, false);
        line->setObjectName(QStringLiteral("updatesReviewNote"));
        line->setWordWrap(true);
        notesBox->addWidget(line);
    }
    layout->addLayout(notesBox);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("updatesReviewCancel"));
    cancel->setAutoDefault(false);
    m_confirm = buttons->addButton(m_request.items.size() == 1 ? QStringLiteral("Update")
                                                               : QStringLiteral("Update All"),
                                   QDialogButtonBox::AcceptRole);
    m_confirm->setObjectName(QStringLiteral("updatesConfirmApply"));
    m_confirm->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        // The page's action closes the sheet and queues the updates.
        if (m_apply) {
            m_apply();
        }
    });
    layout->addWidget(buttons);
    setCanApply(canApply);
}

QString UpdatesReviewSheet::title(const UpdatesReview &request)
{
    if (request.items.size() == 1) {
        return QStringLiteral("Update ") + request.items.front().title + QLatin1Char('?');
    }
    return QStringLiteral("Update ") + QString::number(request.items.size()) + QStringLiteral(" components?");
}

QString UpdatesReviewSheet::target(const UpdateCoordinator::Item &item)
{
    if (!item.availableVersion) {
        return QStringLiteral("Compatible update");
    }
    if (*item.availableVersion == item.installedVersion) {
        return QStringLiteral("New build");
    }
    return *item.availableVersion;
}

QStringList UpdatesReviewSheet::notes(const UpdatesReview &request)
{
    const auto any = [&request](bool UpdateCoordinator::Item::*flag) {
        return std::any_of(request.items.begin(), request.items.end(),
                           [flag](const UpdateCoordinator::Item &item) { return item.*flag; });
    };
    QStringList lines;
    lines << (any(&UpdateCoordinator::Item::isService)
                  ? QStringLiteral(
                        "Running services briefly stop for their update. KIV keeps a recovery copy "
                        "and leaves stopped services stopped.")
                  : QStringLiteral("Projects keep their version pins. Active sites may reload when their "
                                   "selected runtime is updated."));
    lines << QStringLiteral("KIV checks the latest compatible release again when applying. Updates stay on "
                            "installed version lines; the KIV app is handled separately.");
    if (any(&UpdateCoordinator::Item::isExcluded)) {
        lines << QStringLiteral("This one-time update keeps your exclusion preferences unchanged.");
    }
    return lines;
}

void UpdatesReviewSheet::setCanApply(bool canApply)
{
    m_confirm->setEnabled(canApply);
}

QWidget *UpdatesReviewSheet::makeRow(const UpdateCoordinator::Item &item, const QStringList &restarts,
                                     bool last)
{
    auto *entry = new QWidget(this);
    entry->setObjectName(QStringLiteral("updatesReviewItem-") + item.id);
    auto *column = new QVBoxLayout(entry);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, Spacing::reviewRowInset, 0, Spacing::reviewRowInset);
    row->setSpacing(Spacing::sectionStep);
    QFont rowFont = font();
    rowFont.setPointSize(std::max(rowFont.pointSize() - 1, 8));
    auto *name = plainLabel(item.title, entry);
    QFont nameFont = rowFont;
    nameFont.setWeight(QFont::Medium);
    name->setFont(nameFont);
    row->addWidget(name);
    row->addStretch(1);
    QLabel *installed = secondaryLine(item.installedVersion, entry, false);
    installed->setFont(rowFont);
    row->addWidget(installed);
    auto *arrow = smallSymbol(QStringLiteral("arrow.right"), entry);
    row->addWidget(arrow);
    auto *to = plainLabel(target(item), entry);
    to->setObjectName(QStringLiteral("updatesReviewTarget"));
    to->setFont(rowFont);
    row->addWidget(to);
    column->addLayout(row);
    if (!restarts.isEmpty()) {
        QLabel *restarted =
            secondaryLine(QStringLiteral("Restarts ") + restarts.join(QStringLiteral(", ")), entry);
        restarted->setObjectName(QStringLiteral("updatesReviewRestarts"));
        restarted->setWordWrap(true);
        column->addWidget(restarted);
        column->addSpacing(Spacing::reviewRowInset);
    }
    if (!last) {
        auto *divider = new Divider(entry);
        divider->setObjectName(QStringLiteral("updatesReviewDivider"));
        column->addWidget(divider);
    }
    return entry;
}

} // namespace kiv
