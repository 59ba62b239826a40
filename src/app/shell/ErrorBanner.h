#pragma once

#include <QFrame>

class QLabel;

namespace kiv {

class AppViewState;

/// The strip above the pages that shows `AppViewState.error`, the sentence of the last failed
/// operation, until the user dismisses it.
class ErrorBanner final : public QFrame
{
    Q_OBJECT
public:
    explicit ErrorBanner(AppViewState *state, QWidget *parent = nullptr);

    QString message() const;

private:
    void follow();

    AppViewState *m_state = nullptr; // not owned
    QLabel *m_text = nullptr;
};

} // namespace kiv
