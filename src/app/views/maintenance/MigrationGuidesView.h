#pragma once

#include <QDialog>

class QButtonGroup;
class QVBoxLayout;

namespace kiv {

/// Written guidance for moving a project into KIV from Laravel Sail or MAMP: four numbered steps
/// per set-up with copyable commands and documentation links, then general advice. Guidance
/// only: the sheet runs nothing and reads or changes no file.
class MigrationGuidesView final : public QDialog
{
    Q_OBJECT
public:
    /// The set-ups a guide exists for, in the order of the picker.
    enum class Source
    {
        sail,
        mamp,
    };

    explicit MigrationGuidesView(QWidget *parent = nullptr);

    static QString title(Source source);
    Source source() const;
    void showSource(Source source);

private:
    QButtonGroup *m_sources = nullptr;
    QWidget *m_guide = nullptr;
    QVBoxLayout *m_content = nullptr;
};

} // namespace kiv
