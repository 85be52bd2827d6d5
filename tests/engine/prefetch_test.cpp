#include "picture.h"
#include "pictures.h"
#include "prefetch.h"
#include "workdir.h"

#include <QElapsedTimer>
#include <QThread>

namespace {

// Two pictures in imgs/ and a prefetcher that has planned them. The second
// thread leaves the first file of the listing to the batch and prepares the
// other one; which is which depends on the platform's listing order.
class Prefetch : public WorkdirTest
{
protected:
    void SetUp() override
    {
        WorkdirTest::SetUp();
        make_picture(in("a.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
        make_picture(in("b.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    }

    // Waits until one of the two is prepared; returns {first, prepared}.
    static std::pair<QString, QString> wait_prepared(Prefetcher &prefetch, const QString &a, const QString &b)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            if (prefetch.has_prepared(a))
                return {b, a};
            if (prefetch.has_prepared(b))
                return {a, b};
            QThread::msleep(2);
        }
        return {};
    }
};

}  // namespace

TEST_F(Prefetch, ServesExactlyWhatWouldBeRendered)
{
    Prefetcher prefetch(780);
    prefetch.plan_folder(inputdir);
    const auto [first, prepared] = wait_prepared(prefetch, in("a.jpg"), in("b.jpg"));
    ASSERT_FALSE(prepared.isEmpty());

    const QByteArray fresh = render_fresh(prepared, read_picture_info(prepared), 780, 390, Encoding::jpeg_best);
    prefetch.now_at(first);
    EXPECT_FALSE(Prefetcher::take(first, 780, 390, Encoding::jpeg_best)) << "the batch's own file";
    prefetch.now_at(prepared);
    EXPECT_FALSE(Prefetcher::take(prepared, 780, 390, Encoding::jpeg_default)) << "wrong encoding";
    EXPECT_FALSE(Prefetcher::take(prepared, 780, 391, Encoding::jpeg_best)) << "wrong size";
    const std::optional<QByteArray> taken = Prefetcher::take(prepared, 780, 390, Encoding::jpeg_best);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, fresh);
}

TEST_F(Prefetch, NeverServesAFileReplacedSinceItWasRead)
{
    Prefetcher prefetch(780);
    prefetch.plan_folder(inputdir);
    const auto [first, prepared] = wait_prepared(prefetch, in("a.jpg"), in("b.jpg"));
    ASSERT_FALSE(prepared.isEmpty());
    QFile::remove(prepared);
    make_picture(prepared, 1000, 500, Kind::rgb, 0, {0, 0, 250});
    prefetch.now_at(first);
    prefetch.now_at(prepared);
    EXPECT_FALSE(Prefetcher::take(prepared, 780, 390, Encoding::jpeg_best));
}

TEST_F(Prefetch, NothingIsServedOnceTheBatchEnds)
{
    QString prepared;
    {
        Prefetcher prefetch(780);
        prefetch.plan_folder(inputdir);
        prepared = wait_prepared(prefetch, in("a.jpg"), in("b.jpg")).second;
        ASSERT_FALSE(prepared.isEmpty());
    }
    EXPECT_FALSE(Prefetcher::take(prepared, 780, 390, Encoding::jpeg_best));
}
