#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;

namespace kiv {

class AppModel;

/// The switch of automatic component updates, with when the next automatic run is due. Shown on
/// the Updates page and on the Updates page of the Settings window; both follow the coordinator's
/// stored preferences, so a change in one shows in the other at once.
class UpdatesAutomaticPreference final : public QWidget
{
    Q_OBJECT
public:
    explicit UpdatesAutomaticPreference(AppModel *model, QWidget *parent = nullptr);

private:
    void showState();
    void switchTo(bool automatic);

    AppModel *m_model = nullptr; // not owned
    QCheckBox *m_toggle = nullptr;
    QLabel *m_next = nullptr;
};

} // namespace kiv
