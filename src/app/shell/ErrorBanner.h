#pragma once

#include <QFrame>

class QLabel;

namespace kiv {

class AppModel;

/// The strip above the pages that shows `AppModel.error`, the sentence of the last failed
/// operation, until the user dismisses it.
class ErrorBanner final : public QFrame
{
    Q_OBJECT
public:
    explicit ErrorBanner(AppModel *model, QWidget *parent = nullptr);

    QString message() const;

private:
    void follow();

    AppModel *m_model = nullptr; // not owned
    QLabel *m_text = nullptr;
};

} // namespace kiv
