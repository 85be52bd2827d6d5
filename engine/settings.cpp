#include "settings.h"

#include <QDir>

const QString input_dirname = QStringLiteral("imgs");
const QString output_dirname = QStringLiteral("output_imgs");
QString appwdir;
QString inputdir;
QString outputdir;
int new_width = 780;

void init_settings()
{
    init_settings(QDir::currentPath());
}

void init_settings(const QString &workdir)
{
    appwdir = QDir(workdir).absolutePath();
    inputdir = QDir(appwdir).filePath(input_dirname);
    outputdir = QDir(appwdir).filePath(output_dirname);
    new_width = 780;
}
