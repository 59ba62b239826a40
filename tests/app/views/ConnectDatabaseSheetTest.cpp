#include "app/views/ConnectDatabaseSheet.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QUuid>

#include <gtest/gtest.h>

#include "core/externaldb/ExternalDatabaseConnection.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QStringList texts(const QWidget &sheet)
{
    QStringList result;
    for (const QLabel *label : sheet.findChildren<QLabel *>()) {
        result << label->text();
    }
    for (const QPushButton *button : sheet.findChildren<QPushButton *>()) {
        result << u"["_s + button->text() + u"]"_s;
    }
    return result;
}

TEST(ConnectDatabaseSheet, NamesTheOfferOrTheSearchAndListsEachServerWithItsOwnerAndEndpoint)
{
    const ExternalDatabaseConnection found = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"PostgreSQL"_s, ServiceKind::postgresql, u"127.0.0.1"_s, 5433, std::nullopt,
        u"postgres"_s, std::nullopt, u"Debian"_s);
    const ConnectDatabaseSheet offer({found}, true);
    EXPECT_TRUE(texts(offer).contains(u"Existing Databases Found"_s));
    EXPECT_TRUE(texts(offer).contains(u"[Not Now]"_s));
    EXPECT_TRUE(offer.isModal());
    const QListWidget *list = offer.findChild<QListWidget *>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), u"PostgreSQL\nDebian · 127.0.0.1:5433"_s);

    const ConnectDatabaseSheet search({}, false);
    const QStringList shown = texts(search);
    EXPECT_TRUE(shown.contains(u"Bring Your Databases"_s));
    EXPECT_TRUE(shown.contains(u"No servers found"_s));
    EXPECT_TRUE(shown.contains(u"[Cancel]"_s));
    EXPECT_EQ(search.findChild<QListWidget *>(), nullptr);
}

} // namespace
} // namespace kiv
