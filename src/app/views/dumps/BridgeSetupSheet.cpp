#include "app/views/dumps/BridgeSetupSheet.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>

#include "app/model/AppViewState.h"
#include "app/support/CopyButton.h"
#include "app/support/FileDialogs.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorCapture.h"
#include "core/inspector/InspectorPHPBridge.h"

namespace kiv {

namespace {

constexpr int stepSpacing = 9;
constexpr int portWidth = 80;
constexpr quint16 lowestUserPort = 1024;

} // namespace

BridgeSetupSheet::BridgeSetupSheet(InspectorCapture &capture, AppViewState &state, QWidget *parent)
    : QDialog(parent)
    , m_state(state)
    , m_capture(capture)
{
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("bridgeSetupSheet"),
                                            .title = QStringLiteral("Connect your PHP project"),
                                            .width = Spacing::bridgeSetupSheetWidth,
                                            .inset = Spacing::bridgeSetupSheetInset,
                                            .spacing = Spacing::bridgeSetupSheetSpacing})
                              .column;
    layout->addWidget(
        secondaryText(QStringLiteral("Save the bridge outside your public directory and require it "
                                     "from local development code. This opt-in bridge is "
                                     "independent of Ruru."),
                      this));

    auto *portRow = new QHBoxLayout;
    auto *portLabel = plainLabel(QStringLiteral("Capture port"), this);
    portRow->addWidget(portLabel);
    m_port = new QLineEdit(this);
    m_port->setObjectName(QStringLiteral("capturePort"));
    m_port->setAccessibleName(QStringLiteral("Capture port"));
    m_port->setPlaceholderText(QStringLiteral("18765"));
    m_port->setFixedWidth(portWidth);
    portLabel->setBuddy(m_port);
    portRow->addWidget(m_port);
    m_listen = new QPushButton(QStringLiteral("Listen"), this);
    m_listen->setObjectName(QStringLiteral("listenOnPort"));
    m_listen->setAutoDefault(false);
    portRow->addWidget(m_listen);
    portRow->addStretch(1);
    m_copyEndpoint = new CopyButton({}, this);
    m_copyEndpoint->setObjectName(QStringLiteral("copyEndpoint"));
    m_copyEndpoint->setAccessibleName(QStringLiteral("Copy capture address"));
    portRow->addWidget(m_copyEndpoint);
    layout->addLayout(portRow);

    m_endpoint = plainLabel(this);
    m_endpoint->setObjectName(QStringLiteral("captureEndpoint"));
    m_endpoint->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_endpoint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_endpoint);

    auto *steps = new QVBoxLayout;
    steps->setSpacing(stepSpacing);
    for (const QString &step :
         {QStringLiteral("1. Save kiv-debug.php outside the public folder."),
          QStringLiteral("2. Require the file and call kiv_dump($value) or kiv_dd($value)."),
          QStringLiteral(
              "3. For Laravel, call kiv_intercept_dumps() and kiv_capture_laravel() from a local-only "
              "service provider’s boot method.")}) {
        auto *label = plainLabel(step, this);
        label->setWordWrap(true);
        steps->addWidget(label);
    }
    layout->addLayout(steps);
    layout->addWidget(
        secondaryText(QStringLiteral("The Laravel bridge captures queries, completed jobs, logs, view "
                                     "names and HTTP request metadata. Request bodies and headers are "
                                     "not captured. The generated file contains a local capture token; "
                                     "keep it out of shared repositories and production."),
                      this, true));

    auto *buttons = new QHBoxLayout;
    auto *save = new QPushButton(Symbols::icon(QStringLiteral("square.and.arrow.down")),
                                 QStringLiteral("Save PHP Bridge…"), this);
    save->setObjectName(QStringLiteral("saveBridge"));
    save->setAutoDefault(false);
    buttons->addWidget(save);
    m_copyBridge = new CopyButton({}, this);
    m_copyBridge->setObjectName(QStringLiteral("copyBridge"));
    m_copyBridge->setAccessibleName(QStringLiteral("Copy PHP bridge"));
    buttons->addWidget(m_copyBridge);
    buttons->addStretch(1);
    auto *done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("setupDone"));
    done->setDefault(true);
    buttons->addWidget(done);
    layout->addLayout(buttons);

    connect(m_port, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_listen->setEnabled(validPort(text).has_value()); });
    connect(m_listen, &QPushButton::clicked, this, &BridgeSetupSheet::listen);
    connect(save, &QPushButton::clicked, this, &BridgeSetupSheet::saveBridge);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(&m_capture, &InspectorCapture::changed, this, &BridgeSetupSheet::followCapture);
    // Each opening shows the port the receiver uses or last used, whatever was typed before.
    m_port->setText(QString::number(m_capture.port()));
    followCapture();
}

std::optional<quint16> BridgeSetupSheet::validPort(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!digits.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool converted = false;
    const uint value = text.toUInt(&converted);
    if (!converted || value > 65535 || value < lowestUserPort) {
        return std::nullopt; // "-0" converts, and is still below the lowest port
    }
    return static_cast<quint16>(value);
}

void BridgeSetupSheet::listen()
{
    const std::optional<quint16> port = validPort(m_port->text());
    if (!port) {
        return;
    }
    // Restarted even on the same port: a user presses Listen to get a fresh listener.
    m_capture.stop();
    m_capture.start(*port);
}

void BridgeSetupSheet::saveBridge()
{
    FileRequest request;
    request.kind = FileRequest::Kind::saveFile;
    request.prompt = QStringLiteral("Save");
    request.message = QStringLiteral("Save outside your project’s public directory.");
    request.suggestedName = QStringLiteral("kiv-debug.php");
    QPointer<BridgeSetupSheet> self(this);
    FileDialogs::choose(this, request, [self](std::optional<QString> path) {
        if (!self || !path || path->isEmpty()) {
            return;
        }
        try {
            InspectorPHPBridge::save(self->m_capture.phpBridge(), *path);
        } catch (const std::exception &error) {
            self->m_state->setError(describeError(error));
        }
    });
}

void BridgeSetupSheet::followCapture()
{
    m_endpoint->setText(m_capture.endpoint());
    m_copyEndpoint->setValue(m_capture.endpoint());
    m_copyBridge->setValue(m_capture.phpBridge());
}

} // namespace kiv
