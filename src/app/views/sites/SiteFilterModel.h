#pragma once

#include <vector>

#include <QSortFilterProxyModel>

namespace kiv {

/// The site list narrowed to the sites whose name, address, kind or group holds the search text
/// (letter case ignored); a group stays while one of its sites matches.
class SiteFilterModel final : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SiteFilterModel(QObject *parent = nullptr);

    void setSearchText(const QString &text);
    void setSourceModel(QAbstractItemModel *sourceModel) override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    /// How the search relates to the one before: a longer one can only drop sites and a shorter one
    /// only bring sites back, so the answers of the one before settle those sites without a look.
    enum class Step
    {
        unrelated,
        narrowing,
        widening,
    };
    /// Per row of the list, by the row's level (0 the top, N + 1 the sites of group N) and row:
    /// whether its site matches, not yet asked, or does not match. Rows stay where they are until
    /// the list changes, and every change of the list forgets the answers.
    enum class Answer : signed char
    {
        no = -1,
        unknown = 0,
        yes = 1,
    };
    using Answers = std::vector<std::vector<Answer>>;
    static Answer known(const Answers &answers, std::size_t level, std::size_t row);
    bool answer(const QModelIndex &row, std::size_t level) const;
    void forgetAnswers();

    QString m_search;
    Step m_step = Step::unrelated;
    /// For `m_search`, and for the search before it; both forgotten on any change of the list,
    /// before the filter looks at the change.
    mutable Answers m_answers;
    Answers m_previousAnswers;
};

} // namespace kiv
