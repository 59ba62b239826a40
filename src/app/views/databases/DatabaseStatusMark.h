#pragma once

#include <optional>

#include <QStackedWidget>
#include <QString>

#include "app/support/TextStyles.h"

class QLabel;

namespace kiv {

/// The mark that leads a row of the connect wizard: a spinner while its server is worked on, else
/// a symbol with a tone. It changes in place, so a row that follows its server keeps its widgets.
class DatabaseStatusMark final : public QStackedWidget
{
    Q_OBJECT
public:
    explicit DatabaseStatusMark(QWidget *parent = nullptr);

    void setSpinning();
    void setSymbol(const QString &name, std::optional<TextStyles::Tone> tone = std::nullopt);
    bool isSpinning() const;
    const QString &symbolName() const { return m_symbol; }

private:
    QWidget *m_spinner = nullptr;
    QLabel *m_mark = nullptr;
    QString m_symbol;
    std::optional<TextStyles::Tone> m_tone;
};

} // namespace kiv
