#include "core/services/processes/ServiceLogWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeSized(const QString &path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(QByteArray(size, 'x')), size);
}

TEST(ServiceLogWriter, AppendsOwnerOnlyAndStartsAfreshPastTheLimit)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(u"service.log"_s);
    ServiceLogWriter writer(path);
    writer.append({});
    EXPECT_FALSE(QFile::exists(path));
    writer.append("one\n");
    writer.append("two\n");
    EXPECT_EQ(contents(path), "one\ntwo\n");
    EXPECT_EQ(QFile::permissions(path) & 0x0077, QFileDevice::Permissions());

    struct Case
    {
        qint64 size;
        qint64 expected;
    };
    // At exactly the limit the chunk is appended; past it the file is emptied first.
    for (const Case c : {Case{2'000'000, 2'000'003}, Case{2'000'001, 3}}) {
        writeSized(path, c.size);
        writer.append("new");
        EXPECT_EQ(QFileInfo(path).size(), c.expected) << c.size;
    }
    writer.append(QByteArray(300'000, 'a') + "end");
    EXPECT_EQ(QFileInfo(path).size(), 3 + 100'000);
    EXPECT_TRUE(contents(path).endsWith("end"));
}

TEST(ServiceLogWriter, TailReadsAtMostTheLastHundredThousandBytes)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(u"service.log"_s);
    EXPECT_EQ(ServiceLogWriter::tail(path), u"No log output yet."_s);

    writeSized(path, 99'999);
    EXPECT_EQ(ServiceLogWriter::tail(path).size(), 99'999);
    writeSized(path, 150'000);
    EXPECT_EQ(ServiceLogWriter::tail(path).size(), 100'000);

    // A window that starts inside a character shows U+FFFD for the cut part.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xC3\xA9" + QByteArray(99'999, 'y'));
    file.close();
    const QString tail = ServiceLogWriter::tail(path);
    EXPECT_EQ(tail.front(), QChar(0xFFFD));
    EXPECT_EQ(tail.size(), 100'000);
}

} // namespace
} // namespace kiv
