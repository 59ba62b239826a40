#include "app/views/debugger/XdebugConfigurationGroup.h"

#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/support/CopyButton.h"
#include "app/support/Divider.h"
#include "app/support/FileDialogs.h"
#include "app/support/SecondaryText.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/debugger/DebuggerView.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/profiling/InspectorDebugger.h"

namespace kiv {

namespace {

QLabel *code(QWidget *parent, const QString &objectName, bool caption)
{
    QLabel *label = codeText(QString(), parent);
    label->setObjectName(objectName);
    if (caption) {
        QFont font = label->font();
        font.setPointSizeF(TextStyles::caption(parent->font()).pointSizeF());
        label->setFont(font);
    }
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setWordWrap(true);
    return label;
}

} // namespace

XdebugConfigurationGroup::XdebugConfigurationGroup(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("xdebugConfiguration"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_toggle = new QToolButton(this);
    m_toggle->setObjectName(QStringLiteral("xdebugConfigurationToggle"));
    m_toggle->setText(QStringLiteral("Configuration and command line"));
    m_toggle->setCheckable(true);
    m_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toggle->setArrowType(Qt::RightArrow);
    column->addWidget(m_toggle);

    m_content = new QWidget(this);
    m_content->hide();
    auto *content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    auto *fragmentRow = new QHBoxLayout;
    m_fragment = code(m_content, QStringLiteral("xdebugFragment"), false);
    m_copyFragment = new CopyButton(QString(), m_content);
    m_copyFragment->setObjectName(QStringLiteral("copyXdebugFragment"));
    fragmentRow->addWidget(m_fragment, 1, Qt::AlignTop);
    fragmentRow->addWidget(m_copyFragment, 0, Qt::AlignTop);
    content->addLayout(fragmentRow);
    auto *saveRow = new QHBoxLayout;
    auto *save = new QPushButton(Symbols::icon(QStringLiteral("square.and.arrow.down")),
                                 QStringLiteral("Save Configuration…"), m_content);
    save->setObjectName(QStringLiteral("saveXdebugConfiguration"));
    saveRow->addWidget(save);
    saveRow->addWidget(
        secondaryText(QStringLiteral("Start your IDE’s debug listener on port 9003."), m_content, true), 1);
    content->addLayout(saveRow);

    m_laravel = new QWidget(m_content);
    auto *laravel = new QVBoxLayout(m_laravel);
    laravel->setContentsMargins(0, 0, 0, 0);
    auto *line = new Divider(m_laravel);
    laravel->addWidget(line);
    laravel->addWidget(
        secondaryText(QStringLiteral("Run a Laravel test command with debugging enabled. The command "
                                     "applies to this process only."),
                      m_laravel, false));
    auto *commandRow = new QHBoxLayout;
    m_command = code(m_laravel, QStringLiteral("xdebugCommand"), true);
    m_copyCommand = new CopyButton(QString(), m_laravel);
    m_copyCommand->setObjectName(QStringLiteral("copyXdebugCommand"));
    commandRow->addWidget(m_command, 1, Qt::AlignTop);
    commandRow->addWidget(m_copyCommand, 0, Qt::AlignTop);
    laravel->addLayout(commandRow);
    m_executable = secondaryText(QString(), m_laravel, true);
    m_executable->setTextInteractionFlags(Qt::TextSelectableByMouse);
    laravel->addWidget(m_executable);
    content->addWidget(m_laravel);
    column->addWidget(m_content);

    connect(m_toggle, &QToolButton::toggled, this, [this](bool shown) {
        m_content->setVisible(shown);
        m_toggle->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    });
    connect(save, &QPushButton::clicked, this, [this] { saveConfiguration(); });
}

QString XdebugConfigurationGroup::fragment() const
{
    return InspectorDebugger::configuration(m_extension, DebuggerView::idePort);
}

void XdebugConfigurationGroup::show(const std::optional<QString> &extension,
                                    const std::optional<RuntimeInstallation> &runtime,
                                    const std::optional<Site> &site)
{
    m_extension = extension;
    m_fragment->setText(fragment());
    m_copyFragment->setValue(fragment());
    const bool laravel = runtime && site && site->kind == SiteKind::laravel;
    m_laravel->setVisible(laravel);
    if (laravel) {
        const QString command = InspectorDebugger::command(runtime->executablePath, extension, site->path);
        m_command->setText(command);
        m_copyCommand->setValue(command);
        m_executable->setText(runtime->executablePath);
    }
}

void XdebugConfigurationGroup::saveConfiguration()
{
    const FileRequest request{
        .kind = FileRequest::Kind::saveFile,
        .prompt = QStringLiteral("Save"),
        .message = QStringLiteral(
            "Save a configuration fragment. Add it to PHP’s scanned ini directory when ready."),
        .startFolder = QDir::homePath(),
        .suggestedName = QStringLiteral("kiv-xdebug.ini"),
    };
    QPointer<XdebugConfigurationGroup> self(this);
    FileDialogs::choose(this, request, [self](std::optional<QString> path) {
        if (!self || !path) {
            return;
        }
        try {
            FileCommit::writeAtomically(*path, self->fragment().toUtf8(), 0644);
        } catch (const std::exception &failure) {
            // The file system's words alone ("…: No such file or directory") do not say what failed.
            Q_EMIT self->failed(QStringLiteral("The Xdebug configuration could not be saved (%1).")
                                    .arg(describeError(failure)));
        }
    });
}

} // namespace kiv
