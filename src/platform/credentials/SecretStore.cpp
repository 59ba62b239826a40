#include "platform/credentials/SecretStore.h"

#include "platform/credentials/SecretService.h"

namespace kiv::SecretStore {

namespace {

/// The outcome's secret, or its refusal thrown.
std::optional<QByteArray> accepted(SecretService::Outcome outcome)
{
    if (outcome.refusal) {
        throw Failure(outcome.refusal->code, outcome.refusal->reason, outcome.refusal->message);
    }
    return std::move(outcome.secret);
}

} // namespace

Failure::Failure(int code, Reason reason, const QString &message)
    : std::runtime_error(message.toStdString())
    , m_code(code)
    , m_reason(reason)
{}

std::optional<QByteArray> lookup(const QString &service, const QString &account)
{
    return accepted(SecretService::instance().lookup(service, account));
}

void store(const QString &service, const QString &account, const QString &label, const QByteArray &secret)
{
    accepted(SecretService::instance().store(service, account, label, secret));
}

void remove(const QString &service, const QString &account)
{
    accepted(SecretService::instance().remove(service, account));
}

} // namespace kiv::SecretStore
