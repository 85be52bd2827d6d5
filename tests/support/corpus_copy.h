#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

// The JPEGs and PNGs of the shared corpora copied into `imgs`, each into a
// folder named as the one it came from, under its own name with a number in
// front: the numbers keep names unique, so no rename and no output collides
// with another file's. The pictures are taken in the order of their paths,
// so a copy is numbered alike every time. Returns the copies' paths; a copy
// that fails is a test failure, and the list then ends there.
inline QStringList copy_corpus_pictures(const QString &corpora, const QString &imgs)
{
    QStringList sources;
    QDirIterator it(corpora, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        sources << it.next();
    sources = sources.filter(QRegularExpression("\\.(jpg|png)$"));
    sources.sort();
    QStringList copies;
    for (int i = 0; i < sources.size(); ++i) {
        const QString name = QStringLiteral("%1_%2").arg(i, 3, 10, QLatin1Char('0')).arg(QFileInfo(sources[i]).fileName());
        const QString sub = QFileInfo(sources[i]).dir().dirName();
        QDir(imgs).mkpath(sub);
        const QString copy = QDir(imgs).filePath(sub + "/" + name);
        if (!QFile::copy(sources[i], copy)) {
            ADD_FAILURE() << "cannot copy " << sources[i].toStdString() << " to " << copy.toStdString();
            break;
        }
        copies << copy;
    }
    return copies;
}
