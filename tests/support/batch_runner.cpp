// Runs one batch in the given working directory, as the window's button does:
//   batch_runner <workdir> [--named-temporaries]
// With --named-temporaries, every file is written through a named temporary,
// as on file systems without unnamed files (NTFS and exFAT through FUSE).
#include "batch.h"
#include "files.h"
#include "settings.h"

#include <QCoreApplication>
#include <cstring>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    if (argc > 2 && std::strcmp(argv[2], "--named-temporaries") == 0) {
        FileSystemQuirks quirks;
        quirks.no_unnamed_files = true;
        simulate_file_system(quirks);
    }
    init_settings(NativePath(argv[1]));
    run_batch();
    return 0;
}
