#include "core/serving/SiteAcceptedHosts.h"

#include <algorithm>

namespace kiv {

namespace {

std::set<QByteArray> namesFrom(const QStringList &names)
{
    std::set<QByteArray> set;
    for (const QString &name : names) {
        const QByteArray normal = SiteAcceptedHosts::nameOf(name.toUtf8());
        if (!normal.isEmpty()) {
            set.insert(normal);
        }
    }
    return set;
}

bool isDigits(QByteArrayView text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

SiteAcceptedHosts::SiteAcceptedHosts(const QStringList &ownNames)
    : m_ownNames(namesFrom(ownNames + loopbackNames()))
{}

void SiteAcceptedHosts::setSharedNames(const QStringList &names)
{
    std::set<QByteArray> set = namesFrom(names);
    const std::lock_guard guard(m_lock);
    m_sharedNames = std::move(set);
}

QStringList SiteAcceptedHosts::sharedNames() const
{
    const std::lock_guard guard(m_lock);
    QStringList names;
    for (const QByteArray &name : m_sharedNames) {
        names.append(QString::fromUtf8(name));
    }
    return names;
}

bool SiteAcceptedHosts::accepts(QByteArrayView value) const
{
    const QByteArray name = nameOf(value);
    if (name.isEmpty()) {
        return false;
    }
    if (m_ownNames.contains(name)) {
        return true;
    }
    const std::lock_guard guard(m_lock);
    return m_sharedNames.contains(name);
}

const QStringList &SiteAcceptedHosts::loopbackNames()
{
    static const QStringList names{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
                                   QStringLiteral("::1")};
    return names;
}

std::optional<QByteArray> SiteAcceptedHosts::hostHeader(QByteArrayView requestHead)
{
    std::optional<QByteArray> found;
    qsizetype start = requestHead.indexOf("\r\n");
    while (start >= 0) {
        start += 2;
        qsizetype end = requestHead.indexOf("\r\n", start);
        if (end < 0) {
            end = requestHead.size();
        }
        const QByteArrayView line = requestHead.sliced(start, end - start);
        if (line.isEmpty()) {
            break;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.first(colon).trimmed().compare("host", Qt::CaseInsensitive) == 0) {
            if (found) {
                return std::nullopt;
            }
            found = line.sliced(colon + 1).trimmed().toByteArray();
        }
        start = end < requestHead.size() ? end : -1;
    }
    return found;
}

QByteArray SiteAcceptedHosts::nameOf(QByteArrayView value)
{
    QByteArrayView name = value.trimmed();
    if (name.startsWith('[')) {
        const qsizetype close = name.indexOf(']');
        if (close < 0 ||
            (close + 1 < name.size() && (name[close + 1] != ':' || !isDigits(name.sliced(close + 2))))) {
            return {};
        }
        name = name.sliced(1, close - 1);
    } else if (const qsizetype colon = name.lastIndexOf(':'); colon >= 0) {
        // An unbracketed IPv6 address has more than one colon and no port.
        if (name.indexOf(':') == colon) {
            if (!isDigits(name.sliced(colon + 1))) {
                return {};
            }
            name = name.first(colon);
        }
    }
    if (name.endsWith('.')) {
        name.chop(1);
    }
    return name.toByteArray().toLower();
}

} // namespace kiv
