#pragma once

#include <optional>

#include <QDialog>

#include "app/support/Ref.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kiv {

class AppViewState;
class CopyButton;
class InspectorCapture;

/// How to connect a PHP project to the event receiver: the capture port with "Listen", the
/// address the bridge posts to, and the bridge file to save or copy.
class BridgeSetupSheet final : public QDialog
{
    Q_OBJECT
public:
    BridgeSetupSheet(InspectorCapture &capture, AppViewState &state, QWidget *parent = nullptr);

    /// The port the text names when it is one a user may listen on: 1024 to 65535, decimal digits
    /// with an optional sign and nothing else.
    static std::optional<quint16> validPort(const QString &text);

private:
    void listen();
    void saveBridge();
    void followCapture();

    Ref<AppViewState> m_state;
    InspectorCapture &m_capture;
    QLineEdit *m_port = nullptr;
    QPushButton *m_listen = nullptr;
    CopyButton *m_copyEndpoint = nullptr;
    QLabel *m_endpoint = nullptr;
    CopyButton *m_copyBridge = nullptr;
};

} // namespace kiv
