/*
 * Keeps the working folders and target width in globals, which BatchSettings::current copies as
 * one snapshot.
 */
#include "settings.h"

const QString input_dirname = QStringLiteral("imgs");
const QString output_dirname = QStringLiteral("output_imgs");
NativePath appwdir;
NativePath inputdir;
NativePath outputdir;
int new_width = 780;

void init_settings()
{
    init_settings(std::filesystem::current_path());
}

void init_settings(const NativePath &workdir)
{
    // Made absolute first, so both folders stay valid if the working directory changes later.
    appwdir = std::filesystem::absolute(workdir);
    inputdir = appwdir / input_dirname.toStdString();
    outputdir = appwdir / output_dirname.toStdString();
    new_width = 780;
}

BatchSettings BatchSettings::current()
{
    // Without the ::, inputdir and outputdir would name the struct's own members.
    return {::inputdir, ::outputdir, new_width};
}
