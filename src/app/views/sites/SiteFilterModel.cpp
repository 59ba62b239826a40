#include "app/views/sites/SiteFilterModel.h"

#include "app/views/sites/SiteListModel.h"

namespace kiv {

SiteFilterModel::SiteFilterModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    setRecursiveFilteringEnabled(true);
}

void SiteFilterModel::setSourceModel(QAbstractItemModel *sourceModel)
{
    if (QAbstractItemModel *previous = this->sourceModel()) {
        disconnect(previous, nullptr, this, nullptr);
    }
    forgetAnswers();
    if (sourceModel != nullptr) {
        // Connected before the proxy's own handlers, which run in connection order: a site that
        // changed may match differently, and the filter asks about it inside those handlers.
        const auto forget = [this] { forgetAnswers(); };
        connect(sourceModel, &QAbstractItemModel::dataChanged, this, forget);
        connect(sourceModel, &QAbstractItemModel::rowsAboutToBeInserted, this, forget);
        connect(sourceModel, &QAbstractItemModel::rowsAboutToBeRemoved, this, forget);
        connect(sourceModel, &QAbstractItemModel::rowsAboutToBeMoved, this, forget);
        connect(sourceModel, &QAbstractItemModel::layoutAboutToBeChanged, this, forget);
        connect(sourceModel, &QAbstractItemModel::modelAboutToBeReset, this, forget);
    }
    QSortFilterProxyModel::setSourceModel(sourceModel);
}

void SiteFilterModel::forgetAnswers()
{
    m_answers.clear();
    m_previousAnswers.clear();
}

void SiteFilterModel::setSearchText(const QString &text)
{
    const QString search = text.trimmed();
    if (search == m_search) {
        return;
    }
    if (m_search.isEmpty() || search.isEmpty()) {
        m_step = Step::unrelated;
    } else if (search.contains(m_search, Qt::CaseInsensitive)) {
        m_step = Step::narrowing;
    } else if (m_search.contains(search, Qt::CaseInsensitive)) {
        m_step = Step::widening;
    } else {
        m_step = Step::unrelated;
    }
    m_search = search;
    m_previousAnswers = m_step == Step::unrelated ? Answers() : std::move(m_answers);
    m_answers = {};
    // One layout change rather than a removal or insertion per run of rows: a search that
    // narrows 1,000 sites to a few would otherwise have the tree lay itself out hundreds of times.
    invalidate();
}

bool SiteFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (m_search.isEmpty()) {
        return true;
    }
    const auto *sites = qobject_cast<const SiteListModel *>(sourceModel());
    Q_ASSERT(sites && "the filter narrows the site list");
    const QModelIndex row = sites->index(sourceRow, 0, sourceParent);
    if (!sites->siteID(row)) {
        return false; // a group is kept through its matching sites
    }
    const auto level = static_cast<std::size_t>(sourceParent.isValid() ? sourceParent.row() + 1 : 0);
    const auto position = static_cast<std::size_t>(sourceRow);
    if (const Answer before = known(m_answers, level, position); before != Answer::unknown) {
        return before == Answer::yes;
    }
    const bool matches = answer(row, level);
    if (m_answers.size() <= level) {
        m_answers.resize(level + 1);
    }
    std::vector<Answer> &answers = m_answers[level];
    if (answers.size() <= position) {
        answers.resize(static_cast<std::size_t>(sites->rowCount(sourceParent)), Answer::unknown);
    }
    answers[position] = matches ? Answer::yes : Answer::no;
    return matches;
}

SiteFilterModel::Answer SiteFilterModel::known(const Answers &answers, std::size_t level, std::size_t row)
{
    return level < answers.size() && row < answers[level].size() ? answers[level][row] : Answer::unknown;
}

bool SiteFilterModel::answer(const QModelIndex &row, std::size_t level) const
{
    const Answer before = known(m_previousAnswers, level, static_cast<std::size_t>(row.row()));
    if (m_step == Step::narrowing && before == Answer::no) {
        return false;
    }
    if (m_step == Step::widening && before == Answer::yes) {
        return true;
    }
    return qobject_cast<const SiteListModel *>(sourceModel())->siteMatches(row, m_search);
}

} // namespace kiv
