// Runs one batch in the given working directory, as the window's button does.
#include "batch.h"
#include "settings.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    init_settings(NativePath(argv[1]));
    run_batch();
    return 0;
}
