#include "picture.h"
#include "pictures.h"
#include "prefetch.h"
#include "workdir.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>

using Prefetch = WorkdirTest;

namespace {

// The folder's files in the order the platform lists them, as the walk sees them.
QStringList listing(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files);
    while (it.hasNext())
        files << it.next();
    return files;
}

bool wait_prepared(Prefetcher &prefetch, const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    while (!prefetch.has_prepared(path) && timer.elapsed() < 20000)
        QThread::msleep(2);
    return prefetch.has_prepared(path);
}

}  // namespace

TEST_F(Prefetch, ServesTheSameBytesOnlyForAnUnchangedFile)
{
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
        make_picture(in(name), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    Prefetcher prefetch(780);
    prefetch.plan_folder(inputdir);
    const QStringList planned = listing(inputdir);

    // The first file is left to the batch; the second is prepared meanwhile.
    prefetch.now_at(planned[0]);
    ASSERT_TRUE(wait_prepared(prefetch, planned[1]));
    EXPECT_FALSE(prefetch.has_prepared(planned[0]));

    const PictureInfo info = read_picture_info(planned[1]);
    const QByteArray fresh = render_fresh(planned[1], info, 780, 390, Encoding::jpeg_best);
    prefetch.now_at(planned[1]);
    EXPECT_FALSE(Prefetcher::take(planned[1], 780, 390, Encoding::jpeg_default)) << "wrong encoding";
    EXPECT_FALSE(Prefetcher::take(planned[1], 780, 391, Encoding::jpeg_best)) << "wrong size";
    const std::optional<QByteArray> taken = Prefetcher::take(planned[1], 780, 390, Encoding::jpeg_best);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, fresh);

    // A file replaced after it was prepared is never served from before.
    prefetch.now_at(planned[2]);
    ASSERT_TRUE(wait_prepared(prefetch, planned[3]));
    QFile::remove(planned[3]);
    make_picture(planned[3], 1000, 500, Kind::rgb, 0, {0, 0, 250});
    prefetch.now_at(planned[3]);
    EXPECT_FALSE(Prefetcher::take(planned[3], 780, 390, Encoding::jpeg_best));
}

TEST_F(Prefetch, NothingIsServedOutsideABatch)
{
    make_picture(in("a.jpg"), 1000, 500);
    make_picture(in("b.jpg"), 1000, 500);
    {
        Prefetcher prefetch(780);
        prefetch.plan_folder(inputdir);
        prefetch.now_at(listing(inputdir)[0]);
        ASSERT_TRUE(wait_prepared(prefetch, listing(inputdir)[1]));
    }
    EXPECT_FALSE(Prefetcher::take(listing(inputdir)[1], 780, 390, Encoding::jpeg_best));
}
