#pragma once

#include "native_paths.h"
#include "qt_printing.h"
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cctype>
#include <gtest/gtest.h>
#include <string>

// A fresh working directory with imgs/ and output_imgs/, made the current
// settings for the length of a test.
class WorkdirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        init_settings(native(dir_.path()));
        ASSERT_TRUE(QDir().mkpath(input()));
        ASSERT_TRUE(QDir().mkpath(output()));
    }

    QString input() const { return qpath(inputdir); }
    QString output() const { return qpath(outputdir); }
    QString in(const QString &name) const { return QDir(input()).filePath(name); }
    QString out(const QString &name) const { return QDir(output()).filePath(name); }
    QString root() const { return dir_.path(); }
    // The text with {in} and {out} standing for the two working folders.
    QString with_folders(QString text) const
    {
        return text.replace(QStringLiteral("{in}"), input()).replace(QStringLiteral("{out}"), output());
    }

    static void write_text(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    static QByteArray read_all(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QStringList entries(const QString &folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                      QDir::Name);
    }

private:
    QTemporaryDir dir_;
};

// The shared corpora beside the project, or an empty string when absent.
inline QString corpus(const QString &relative)
{
    const QString path = QStringLiteral(QUORVEL_CORPORA_DIR "/") + relative;
    return QFile::exists(path) ? path : QString();
}

#define REQUIRE_CORPUS(var, relative)                                               \
    const QString var = corpus(relative);                                           \
    if (var.isEmpty())                                                              \
        GTEST_SKIP() << "corpus file missing: " << QUORVEL_CORPORA_DIR << "/" << relative

// A readable test name made of a table row's label.
inline std::string row_name(const char *label)
{
    std::string name;
    for (const char *c = label; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}
