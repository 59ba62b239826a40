#pragma once

#include <map>
#include <optional>

#include <QString>
#include <QUuid>

#include "core/externaldb/connections/ExternalDatabaseCredentialVault.h"
#include "core/foundation/KIVError.h"

namespace kiv::test {

/// Passwords kept in a map the test holds, refused while `refuse` is set.
class MemoryVault final : public ExternalDatabaseCredentialVault
{
public:
    explicit MemoryVault(std::map<QUuid, QString> &store, bool &refuse)
        : m_store(store)
        , m_refuse(refuse)
    {}
    QCoro::Task<std::optional<QString>> password(QUuid id) override
    {
        const auto found = m_store.find(id);
        co_return found == m_store.end() ? std::nullopt : std::optional(found->second);
    }
    QCoro::Task<> save(QString password, QUuid id) override
    {
        refuseIfAsked();
        m_store[id] = password;
        co_return;
    }
    QCoro::Task<> remove(QUuid id) override
    {
        refuseIfAsked();
        m_store.erase(id);
        co_return;
    }

private:
    void refuseIfAsked()
    {
        if (m_refuse) {
            throw KIVError(QStringLiteral("Access to the saved password was cancelled."));
        }
    }
    std::map<QUuid, QString> &m_store;
    bool &m_refuse;
};

} // namespace kiv::test
